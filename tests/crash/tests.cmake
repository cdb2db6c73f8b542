# The crash loop: a program that kills a process changing a disk table at random moments and
# checks the table after each kill (scripts/test runs a short loop, scripts/crash-test a long one).
if(TARGET dorvdb_commands)
  add_executable(crash_loop ${PROJECT_SOURCE_DIR}/tests/crash/CrashLoop.cpp)
  target_link_libraries(crash_loop PRIVATE dorvdb_commands)
endif()
