#include "driver/VexLinkIdentity.h"

#include "base/VexText.h"
#include "discovery/VexRegex.h"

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
            if (depth == 0) {
                DeviceID = id;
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

bool TVexLinkIdentity::Accept(const std::string& id) {
    if (id.empty()) return false;
    bool ok = true;
    // An expression that does not compile matches nothing, so such a specification never connects.
    if (!Spec.Identifier.empty()) ok = TVexRegex(Spec.Identifier, false).Search(id);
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
    // Identify gives a complete reply only, so what came is eight bytes, shown as they are.
    return "identifier " + VexPrintable(id) + " refused by the pattern " + Spec.Identifier;
}
