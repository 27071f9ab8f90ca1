#include "server/VexDeviceSearch.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "base/VexConsole.h"
#include "base/VexText.h"

namespace VexServer {

TVexDeviceSearch::TVexDeviceSearch(const TVexServeSettings& settings, TVexStatistics& statistics,
                                   TVexRelay& relay)
    : FSettings(settings), FStatistics(statistics), FRelay(relay) {}

TVexDeviceSearch::~TVexDeviceSearch() = default;

TVexLink* TVexDeviceSearch::OpenFirst(std::stop_token stop) {
    ConMan = std::make_unique<TVexConManFile>();
    ConMan->SetProbeFile(FSettings.ProbeFile);
    if (FSettings.Wait) {
        // Watched before the first probe, so that a device plugged in while it runs is not missed.
        ConMan->LoadLines("", false);
        Watch().Watch(VexSerialCandidatePaths(ConMan->Lines));
    }
    ConMan->Open(FSettings.Count, stop);
    if (stop.stop_requested()) return nullptr;
    if (FSettings.Verbose) ReportCandidates();
    TVexLink* const found = ConMan->GetLink(0);
    if (!found) return nullptr;
    if (FWatch) FWatch->Clear();
    if (FSettings.Verbose) VexConsoleLine("Server: opened device " + VexEscapedText(found->Name()));
    FStatistics.SetDevice(found->Name(), found->DeviceID, found->KnownIdent(), IdentityOf(*found));
    NoteFound(*found);
    return found;
}

bool TVexDeviceSearch::Recover(std::stop_token stop) {
    bool refused = false;
    if (TVexLink* broken = FRelay.Withdraw()) {
        refused = broken->Refused();
        ConMan->CloseAll();
        // It may be polling the old device's descriptor.
        FRelay.WakeDownstream();
    }
    return Find(stop, true, refused);
}

TVexDeviceWatch& TVexDeviceSearch::Watch() {
    if (!FWatch) FWatch = std::make_unique<TVexDeviceWatch>();
    return *FWatch;
}

void TVexDeviceSearch::ReportNoDevice() const {
    static constexpr std::string_view Fixed[] = {
        "Server: NO DEVICE AVAILABLE",
        "  1. Check an instance of the server is not already running.",
        "  2. Delete any stale lock file for the device (in /var/lock)",
        "  3. Check your USB Vexmon is connected, working and powered on.",
        "  4. Confirm the device descriptor exists (e.g. COM4, /dev/ttyUSB0 etc)",
    };
    for (std::string_view line : Fixed)
        VexConsoleLine(line);
    if (!ConMan->ProbePath.empty()) {
        VexConsoleLine("  5. Check your probe file exists: " + ConMan->ProbePath);
    } else {
        VexConsoleLine("  5. Connection is normally automatic (if the descriptor exists). However, you");
        VexConsoleLine("     may need to create a server probe file if the descriptor does exist but the");
        VexConsoleLine("     server still fails to connect. This appears to be what has happened here so");
        VexConsoleLine("     create a probe file called \"vexserve.prb\" and put it anywhere in the path");
        VexConsoleLine("     \"" + ConMan->SearchPath + "\".");
    }
    VexConsoleLine("  6. Ensure the server process has permission to access the server probe file.");
    VexConsoleLine("  7. Ensure the probe file lists your device (e.g. USB:COM4, USB:/dev/ttyUSB0 etc)");
    VexConsoleLine(std::string("  8. For more troubleshooting information see ") + TroubleshootingAddress);
}

void TVexDeviceSearch::ReportCandidates() const {
    for (const std::string& note : ConMan->SearchNotes)
        VexConsoleLine("Server: " + note);
    // Which file was read: a leftover one earlier in the search would otherwise win unseen.
    if (!ConMan->BuiltIn)
        VexConsoleLine("Server: probe file " + ConMan->ProbePath);
    else if (!ConMan->ProbePath.empty())
        VexConsoleLine("Server: probe file " + ConMan->ProbePath + " is empty: trying the built-in list");
    else
        VexConsoleLine("Server: no probe file in " + ConMan->SearchPath + ": trying the built-in list");
    for (const std::string& note : ConMan->LoadNotes)
        VexConsoleLine("Server: " + note);
    for (const TVexConAttempt& attempt : ConMan->Failures()) {
        if (attempt.IsSpec)
            VexConsoleLine("Server: could not open " + VexEscapedText(attempt.Name) + ": " +
                           VexEscapedText(attempt.Failure.Reason));
        else
            VexConsoleLine("Server: skipped \"" + VexEscapedText(attempt.Name) +
                           "\": " + VexEscapedText(attempt.Failure.Reason));
    }
    const int32_t unreported = ConMan->Unparsed() - TVexConMan::MaxUnparsedReported;
    if (unreported > 0)
        VexConsoleLine("Server: skipped " + std::to_string(unreported) +
                       " more lines that are not link specifications");
}

std::string TVexDeviceSearch::NoDeviceFailure() const {
    std::string source = ConMan->BuiltIn ? "the built-in list" : ConMan->ProbePath;
    if (ConMan->BuiltIn && !ConMan->ProbePath.empty()) source += " (" + ConMan->ProbePath + " is empty)";
    const int32_t tried = ConMan->Tried();
    if (tried == 0) return "no device opened: no link specification in " + source + " (-v shows a checklist)";
    return "no device opened: " + std::to_string(tried) + (tried == 1 ? " candidate" : " candidates") +
           " tried from " + source + " (-v shows why, and a checklist)";
}

std::string TVexDeviceSearch::WaitingLine() const {
    const std::string source = ConMan->ProbePath.empty() ? "the built-in list" : ConMan->ProbePath;
    const int32_t tried = ConMan->Tried();
    return "Server: no device yet (" + std::to_string(tried) + (tried == 1 ? " candidate" : " candidates") +
           " tried from " + source + "), waiting for one to appear";
}

void TVexDeviceSearch::NoteFound(TVexLink& link) {
    const TVexDeviceIdentity& found = link.Found();
    if (found.Empty()) return;
    const TVexEndpoint at = link.Remote();
    VexConsoleLine("Server: device " + VexEscapedText(link.Name()) + " (" + found.Text() + ") answers at " +
                   at.Address().Text() + " port " + std::to_string(at.Port()));
    for (auto& [name, identity] : FFound)
        if (name == link.Name()) {
            identity = found;
            return;
        }
    FFound.emplace_back(link.Name(), found);
}

namespace {
// Whether a round failed only on remotes that refused, apart from devices that are missing.
bool OnlyRefused(const std::vector<TVexConAttempt>& failures) {
    bool any = false;
    for (const TVexConAttempt& attempt : failures) {
        if (attempt.Failure.Refused)
            any = true;
        else if (attempt.IsSpec && !attempt.Failure.Missing)
            return false;
    }
    return any;
}
} // namespace

bool TVexDeviceSearch::Find(std::stop_token stop, bool again, bool refused) {
    TVexDeviceWatch& watch = Watch();
    // The candidates of the last probe, watched before the first wait: a device plugged in from now on
    // ends it.
    if (ConMan) watch.Watch(VexSerialCandidatePaths(ConMan->Lines));
    std::string unreadable; // the probe file's last failure, said once
    // Refusals shorten the wait, not the back-off: it grows as ever, for the rounds with silent remotes.
    const uint32_t refusedMs = std::min(RefusedRetryMs, FSettings.RetryFirstMs);
    for (uint32_t waitMs = FSettings.RetryFirstMs;;) {
        const TVexDeviceWatch::TWaitResult waited =
            watch.Wait(refused ? std::min(waitMs, refusedMs) : waitMs, stop);
        if (waited == TVexDeviceWatch::wrStopped) return false;
        // A change cut the wait short: the back-off is not used up, and stays.
        if (waited == TVexDeviceWatch::wrTimeOut) waitMs = std::min(2 * waitMs, FSettings.RetryLastMs);
        // Read afresh: the operator may have mended the probe file meanwhile.
        auto conMan = std::make_unique<TVexConManFile>();
        conMan->SetProbeFile(FSettings.ProbeFile);
        conMan->Wanted = FFound;
        try {
            conMan->LoadLines("", false);
        } catch (const std::exception& error) {
            // Perhaps being rewritten: tried again at the next round, with nothing to watch meanwhile.
            if (unreadable != error.what()) VexConsoleLine(std::string("Server: ") + error.what());
            unreadable = error.what();
            watch.Watch({});
            continue;
        }
        watch.Watch(VexSerialCandidatePaths(conMan->Lines));
        conMan->Open(FSettings.Count, stop);
        if (stop.stop_requested()) return false;
        if (conMan->Count() == 0) {
            refused = OnlyRefused(conMan->Failures());
            continue;
        }
        watch.Clear();
        // No other thread uses ConMan, and the downstream thread finds the link only once the relay has
        // made it active, ready.
        ConMan = std::move(conMan);
        TVexLink& link = *ConMan->GetLink(0);
        std::vector<std::string> identity = IdentityOf(link);
        FRelay.Serve(link);
        NoteFound(link);
        // The identifier is the device's own text: escaped, it stays one line that moves no terminal.
        VexConsoleLine("Server: serving device " + VexEscapedText(link.Name()) + " (" +
                       VexEscapedText(link.DeviceID) + ")" + (again ? " again" : ""));
        if (again) FStatistics.Add("recoveries");
        FStatistics.SetDevice(link.Name(), link.DeviceID, link.KnownIdent(), std::move(identity));
        FStatistics.SetLink(EVexLinkState::Serving);
        return true;
    }
}

std::vector<std::string> TVexDeviceSearch::IdentityOf(TVexLink& link) const {
    if (!FSettings.StatusPages) return {};
    // Read at the identification, so these come from the link's cache; the padding goes.
    const auto trimmed = [](std::string value) {
        while (!value.empty() && (value.back() == '\0' || value.back() == '\xff' || value.back() == ' '))
            value.pop_back();
        return value;
    };
    std::string ident, alias, vendor, memo;
    link.GetIdent(ident);
    link.GetAlias(alias);
    link.GetVendor(vendor);
    link.GetMemo(memo);
    return {"ident=" + trimmed(ident), "alias=" + trimmed(alias), "vendor=" + trimmed(vendor),
            "memo=" + trimmed(memo)};
}

} // namespace VexServer
