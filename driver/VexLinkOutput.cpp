#include "driver/VexLinkOutput.h"

#include "driver/VexError.h"
#include "driver/VexSock.h"

void TVexLinkOutput::SetSink(IVexLinkSink* sink, IVexSock* sock) {
    {
        std::lock_guard guard(FSinkLock);
        FSink = sink;
        FSinking.store(sink != nullptr, std::memory_order_release);
        if (sink && sock) {
            // Output that came before the sink goes first.
            const int32_t waiting = sock->Available();
            TVexBytes early;
            try {
                if (waiting > 0) sock->Read(early, waiting, 0);
            } catch (const EVexLink&) {
                early.clear();
            }
            if (!early.empty()) Hand(early.data(), early.size());
        }
    }
    // Outside the lock: a reader thread that stops may still be delivering.
    if (sock) sock->ServeInput(sink != nullptr);
}
