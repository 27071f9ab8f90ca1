#include "driver/VexLinkIdentity.h"

#include "base/VexText.h"
#include "discovery/VexRegex.h"

std::string TVexDeviceIdentity::Text() const {
    return VexPrintable(Model) + ", identity " + VexPrintable(Ident) + ", vendor " + VexPrintable(Vendor);
}

TVexLinkIdentity::TVexLinkIdentity(const TVexLinkSpec& spec, IVexLinkPort& port, std::string& deviceID,
                                   std::atomic<int32_t>& chunk)
    : Flash(std::make_unique<TVexLinkFlash>(port)),
      Ident(std::make_unique<TVexLinkStringIdent>(*Flash, spec.Ident)),
      Vendor(std::make_unique<TVexLinkStringVendor>(*Flash, spec.Vendor)),
      Alias(std::make_unique<TVexLinkString>(*Flash, -8, 8)),
      Memo(std::make_unique<TVexLinkString>(*Flash, -12, 4)), Spec(spec), Port(port), DeviceID(deviceID),
      Chunk(chunk) {}

// The records go before Flash, which they use.
TVexLinkIdentity::~TVexLinkIdentity() = default;

void TVexLinkIdentity::Identify(std::string& id, int32_t depth) {
    id.clear();
    if (DeviceID.empty() || depth > 0) {
        Port.Write("?", depth);
        TVexBytes reply;
        Port.Receive(reply, 10, 0);
        id = reply;
        // CR, eight identifier characters, CR; the framing bytes are not examined.
        if (id.size() == 10) {
            id = id.substr(1, 8);
            if (depth == 0) DeviceID = id;
            // Over multicast, a device the link will not take is some other user's instrument: its memory
            // is left alone. A wanted instrument is told by its reserved records, read as they are, so
            // that another one of its model gets no defaults either.
            if (depth == 0 && (Spec.LinkKind != lkMCAST || Matches(id)) &&
                (FWanted.Empty() || SameRecords())) {
                // Read once so that a blank memory leaves with its defaults written.
                std::string value;
                GetIdent(value);
                GetAlias(value);
                GetMemo(value);
                GetVendor(value);
            }
        }
    } else if (depth == 0) {
        id = DeviceID;
    }
}

bool TVexLinkIdentity::Matches(const std::string& id) const {
    if (id.empty()) return false;
    if (!FWanted.Empty() && id != FWanted.Model) return false;
    // An expression that does not compile matches nothing, so such a specification never connects.
    return Spec.Identifier.empty() || TVexRegex(Spec.Identifier, false).Search(id);
}

bool TVexLinkIdentity::Accept(const std::string& id) {
    if (id.empty()) return false;
    const bool ok = Matches(id);
    if (ok) DeviceID = id;
    // This model takes its commands one byte at a time.
    if (id == "QN851200") Chunk = 1;
    return ok;
}

void TVexLinkIdentity::GetIdent(std::string& s) {
    Ident->GetValue(s);
}

void TVexLinkIdentity::GetVendor(std::string& s) {
    Vendor->GetValue(s);
}

void TVexLinkIdentity::GetMemo(std::string& s) {
    Memo->GetValue(s);
}

void TVexLinkIdentity::GetAlias(std::string& s) {
    Alias->GetValue(s);
    if (!s.empty()) return;
    std::string ident;
    GetIdent(ident);
    Alias->SetValue(ident);
    Alias->GetValue(s);
}

void TVexLinkIdentity::Forget() {
    Ident->Reset();
}

void TVexLinkIdentity::ForgetDevice() {
    DeviceID.clear();
    Flash->ForgetSize();
    for (TVexLinkData* record :
         {static_cast<TVexLinkData*>(Ident.get()), static_cast<TVexLinkData*>(Vendor.get()),
          static_cast<TVexLinkData*>(Alias.get()), static_cast<TVexLinkData*>(Memo.get())})
        record->Reset();
}

TVexDeviceIdentity TVexLinkIdentity::Current() {
    TVexDeviceIdentity current{DeviceID, {}, {}};
    GetIdent(current.Ident);
    GetVendor(current.Vendor);
    return current;
}

bool TVexLinkIdentity::SameRecords() {
    TVexBytes ident, vendor;
    Ident->TVexLinkData::GetValue(ident);
    Vendor->TVexLinkData::GetValue(vendor);
    return !Ident->Failed && !Vendor->Failed && ident == FWanted.Ident && vendor == FWanted.Vendor;
}

bool TVexLinkIdentity::IsWanted() {
    return FWanted.Empty() || (DeviceID == FWanted.Model && SameRecords());
}

std::string TVexLinkIdentity::Failure(const std::string& id, int32_t timeoutMs,
                                      const TVexLinkState& state) const {
    const bool remote = Spec.LinkKind == lkUDP || Spec.LinkKind == lkMCAST;
    // A refusal ends the identification at once: it is no silence.
    if (id.empty() && remote && state.Broken()) {
        const std::string reason = state.BrokenReason();
        if (reason.ends_with("(port unreachable)")) return "the remote refused: port unreachable";
        return "the link broke: " + reason;
    }
    if (id.empty())
        return remote
                   ? "the remote did not answer within " + std::to_string(timeoutMs) + " ms"
                   : "no answer to the reset or identification within " + std::to_string(timeoutMs) + " ms";
    if (!FWanted.Empty() && id == FWanted.Model && Matches(id))
        return "another instrument of model " + VexPrintable(id) + " than the one found before (" +
               FWanted.Text() + ")";
    if (!FWanted.Empty() && id != FWanted.Model)
        return "identifier " + VexPrintable(id) + " is not the model found before (" + FWanted.Text() + ")";
    // Identify gives a complete reply only, so what came is eight bytes, shown as they are.
    return "identifier " + VexPrintable(id) + " refused by the pattern " + Spec.Identifier;
}
