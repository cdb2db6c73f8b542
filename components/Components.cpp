/*
 * Creates and frees the process-wide session list with its default session, under one mutex, so
 * that starts and stops from several threads run one after another.
 */
#include "components/Components.h"

#include <mutex>

#include "components/DorvSession.h"
#include "components/SessionList.h"

namespace dorv {

namespace {

std::mutex& StartLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void StartComponents() {
  std::lock_guard<std::mutex> guard(StartLock());
  if (TDorvSessionList::Instance()) return;
  TDorvSessionList::CreateInstance();
  try {
    // Registered first, so it is the default session.
    auto* session = new TDorvSession(nullptr);
    session->SetName(kDefaultSessionName);
    session->SetSessionName(kDefaultSessionName);
  } catch (...) {
    // Were the list kept, a later StartComponents would find it and return without a default
    // session.
    TDorvSessionList::FreeInstance();
    throw;
  }
}

void StopComponents() {
  std::lock_guard<std::mutex> guard(StartLock());
  TDorvSessionList::FreeInstance();
}

bool ComponentsStarted() { return TDorvSessionList::Instance() != nullptr; }

}  // namespace dorv
