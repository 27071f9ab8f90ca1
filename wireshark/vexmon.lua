-- Wireshark/tshark dissector for the vexmon-server datagram protocol.
--
-- A request (client to server) is one tag byte and the command bytes for the instrument; a reply
-- (server to client) is two header bytes, the tag of the last relayed request, a sequence number and
-- 1 to 64 bytes of device output.
--
-- Registered on UDP port 16385; for a server on another port use Decode As (UDP port -> VEXMON), or
-- tshark -d udp.port==17000,vexmon. Load it with tshark -X lua_script:vexmon.lua, or copy it into the
-- personal plugin folder (~/.local/lib/wireshark/plugins/).
--
-- Which way a datagram goes: the server's port is the port this dissector was called for (16385, or
-- the Decode As port). A datagram from that port is a reply, one to it is a request. Only when both
-- ports or neither are the server's (a server talking to a server on the same port, say) does the
-- shape decide: 5 to 68 bytes starting with 0, 0 (the header this server always sends) is a reply.
-- The shape alone would misread a request whose tag and first command byte are both 0.

local vexmon = Proto("vexmon", "Vexmon Server Protocol")

local ServerPort = 16385
local MaxData = 64

local f = vexmon.fields
f.tag = ProtoField.uint8("vexmon.tag", "Tag", base.HEX)
f.command = ProtoField.bytes("vexmon.command", "Command")
f.id = ProtoField.uint16("vexmon.id", "Header identifier", base.HEX)
f.seq = ProtoField.uint8("vexmon.seq", "Sequence number", base.DEC)
f.data = ProtoField.bytes("vexmon.data", "Device output")
f.reply = ProtoField.bool("vexmon.reply", "Reply")

local e_ignored = ProtoExpert.new("vexmon.ignored", "Too short: the server ignores it",
                                  expert.group.MALFORMED, expert.severity.NOTE)
local e_long = ProtoExpert.new("vexmon.long", "More than 64 data bytes: not from a vexmon server",
                               expert.group.MALFORMED, expert.severity.WARN)
vexmon.experts = { e_ignored, e_long }

-- Command bytes as a short quoted text: printable bytes as they are, the rest escaped.
local function quoted(bytes, limit)
    local out = {}
    local n = bytes:len()
    for i = 0, math.min(n, limit) - 1 do
        local b = bytes:get_index(i)
        if b == 13 then out[#out + 1] = "\\r"
        elseif b == 10 then out[#out + 1] = "\\n"
        elseif b == 34 then out[#out + 1] = "\\\""
        elseif b == 92 then out[#out + 1] = "\\\\"
        elseif b >= 32 and b < 127 then out[#out + 1] = string.char(b)
        else out[#out + 1] = string.format("\\x%02x", b) end
    end
    local text = "\"" .. table.concat(out) .. "\""
    if n > limit then text = text .. "..." end
    return text
end

local function is_reply(tvb, pinfo)
    local port = ServerPort
    if pinfo.match_uint and pinfo.match_uint > 0 then port = pinfo.match_uint end
    local from_server = pinfo.src_port == port
    local to_server = pinfo.dst_port == port
    if from_server ~= to_server then return from_server end
    local n = tvb:len()
    return n >= 5 and n <= 4 + MaxData and tvb(0, 1):uint() == 0 and tvb(1, 1):uint() == 0
end

function vexmon.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol = "VEXMON"
    local reply = is_reply(tvb, pinfo)
    local root = tree:add(vexmon, tvb(), reply and "Vexmon Server Protocol, Reply" or
                                         "Vexmon Server Protocol, Request")
    root:add(f.reply, reply):set_generated()
    if not reply then
        if n == 0 then
            pinfo.cols.info = "Request, empty (ignored)"
            root:add_proto_expert_info(e_ignored)
            return n
        end
        local tag = tvb(0, 1):uint()
        root:add(f.tag, tvb(0, 1))
        if n == 1 then
            pinfo.cols.info = string.format("Request tag 0x%02x, no command (ignored)", tag)
            root:add_proto_expert_info(e_ignored)
            return n
        end
        root:add(f.command, tvb(1))
        pinfo.cols.info = string.format("Request tag 0x%02x %s", tag, quoted(tvb(1):bytes(), 24))
        return n
    end
    if n < 5 then
        pinfo.cols.info = "Reply, too short"
        root:add_proto_expert_info(e_ignored)
        return n
    end
    root:add(f.id, tvb(0, 2))
    root:add(f.tag, tvb(2, 1))
    root:add(f.seq, tvb(3, 1))
    local data = root:add(f.data, tvb(4))
    if n - 4 > MaxData then data:add_proto_expert_info(e_long) end
    pinfo.cols.info = string.format("Reply tag 0x%02x seq %d, %d byte%s", tvb(2, 1):uint(), tvb(3, 1):uint(),
                                    n - 4, n == 5 and "" or "s")
    return n
end

DissectorTable.get("udp.port"):add(ServerPort, vexmon)
