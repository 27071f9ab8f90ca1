#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

// Whether a link can still carry bytes, and who is inside it reading. Once broken it stays broken: every
// later read fails at once, WaitBroken ends, and the wake handed in at creation ends the rest of the
// link's waits (its command queue, its transport).
class TVexLinkState {
public:
    explicit TVexLinkState(std::function<void()> wake = {});
    TVexLinkState(const TVexLinkState&) = delete;
    TVexLinkState& operator=(const TVexLinkState&) = delete;

    // The link can no longer carry bytes; the first reason stays, for the operator. Safe from any thread
    // that holds the link when it calls: the link is not freed before the call has returned.
    void SetBroken(const std::string& reason);
    // SetBroken in two steps, for a transport whose readers must find the reason once they fail: the
    // first records it (true when it is the first reason), the second wakes whoever waits.
    bool RecordBroken(const std::string& reason);
    void AnnounceBroken();
    bool Broken() const { return FBroken.load(); }
    std::string BrokenReason() const;
    // Until the link is broken or stop is requested; whether it is broken.
    bool WaitBroken(std::stop_token stop);

    // Counts a reader inside the link for as long as it lives, so that the link's parts outlive it.
    class TReader {
    public:
        explicit TReader(TVexLinkState& state);
        ~TReader();
        TReader(const TReader&) = delete;
        TReader& operator=(const TReader&) = delete;

    private:
        TVexLinkState& State;
    };
    // Returns once no TReader is left; the caller has made sure that none can wait for ever.
    void WaitReadersGone();

private:
    const std::function<void()> FWake;
    mutable std::mutex StateLock;
    std::condition_variable_any StateChanged; // broken, or the last reader gone
    std::atomic<bool> FBroken{false};
    std::string FBrokenReason; // with StateLock
    std::atomic<int32_t> Readers{0};
};
