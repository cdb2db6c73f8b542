# The crash loop: a program that kills a process changing a disk table at random moments and
# checks the table after each kill, by time or at a write, rename, unlink or sync (scripts/test
# runs a short loop, scripts/crash-test a long one).
if(TARGET dorvdb_commands)
  add_executable(crash_loop ${PROJECT_SOURCE_DIR}/tests/crash/CrashLoop.cpp)
  target_link_libraries(crash_loop PRIVATE dorvdb_commands ${CMAKE_DL_LIBS})
endif()

# The kill-point library: preloaded into a command, it kills the command just before its Nth
# write, rename, unlink or sync (tests/tools/DorvdbKillPointTest.cpp steps through them).
add_library(dorv_killpoint SHARED ${PROJECT_SOURCE_DIR}/tests/crash/KillPoint.c)
target_link_libraries(dorv_killpoint PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(dorv_killpoint PRIVATE -fno-sanitize=all)
target_link_options(dorv_killpoint PRIVATE -fno-sanitize=all)
if(TARGET tools_tests)
  add_dependencies(tools_tests dorv_killpoint)
endif()
# The crash loop loads it too, for kills at a step.
if(TARGET crash_loop)
  add_dependencies(crash_loop dorv_killpoint)
endif()
