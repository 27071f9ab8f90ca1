#include "driver/VexLinkState.h"

#include <utility>

TVexLinkState::TVexLinkState(std::function<void()> wake) : FWake(std::move(wake)) {}

void TVexLinkState::SetBroken(const std::string& reason) {
    // Those it wakes may free the link (a server recovers at once): counted like a reader, a caller from
    // outside keeps the link's parts alive until it has woken them all.
    const TReader inside(*this);
    if (RecordBroken(reason)) AnnounceBroken();
}

bool TVexLinkState::RecordBroken(const std::string& reason) {
    std::lock_guard guard(StateLock);
    if (FBroken) return false;
    FBrokenReason = reason;
    FBroken = true;
    return true;
}

void TVexLinkState::AnnounceBroken() {
    // FBroken was set under StateLock, so a waiter has either seen it or sleeps by now.
    StateChanged.notify_all();
    if (FWake) FWake();
}

std::string TVexLinkState::BrokenReason() const {
    std::lock_guard guard(StateLock);
    return FBrokenReason;
}

bool TVexLinkState::WaitBroken(std::stop_token stop) {
    std::unique_lock guard(StateLock);
    StateChanged.wait(guard, stop, [this] { return FBroken.load(); });
    return FBroken;
}

TVexLinkState::TReader::TReader(TVexLinkState& state) : State(state) {
    ++State.Readers;
}

TVexLinkState::TReader::~TReader() {
    std::lock_guard guard(State.StateLock);
    if (--State.Readers == 0) State.StateChanged.notify_all();
}

void TVexLinkState::WaitReadersGone() {
    std::unique_lock guard(StateLock);
    StateChanged.wait(guard, [this] { return Readers.load() == 0; });
}
