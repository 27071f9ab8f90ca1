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
--
-- A trace that vexmon-server writes itself (--trace FILE) needs no port: its datagrams are on the
-- interface "vexmon-udp" (IPv4) or "vexmon-udp6" (IPv6, link type IPV6), where the packet's direction says which way it went (inbound: a request), and
-- the bytes it wrote to and read from the device are on the interface "vexmon-device" (link type USER0,
-- direction again in the packet flags), shown by the protocol VEXDEV.
--
-- A reply that follows a reply of the same tag and the next sequence number, with no request between
-- them, continues a block: vexmon.continues is set and vexmon.block_start names the block's first reply.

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
f.continues = ProtoField.bool("vexmon.continues", "Continues a block")
f.block_start = ProtoField.framenum("vexmon.block_start", "First reply of the block")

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

-- The interfaces of a server's own trace, IPv4 and IPv6, where the direction of a packet is known.
local TraceInterfaces = { ["vexmon-udp"] = true, ["vexmon-udp6"] = true }
local interface_name = Field.new("frame.interface_name")
local P2pReceived, P2pSent = 1, 0

local function in_trace()
    local name = interface_name()
    return name ~= nil and TraceInterfaces[name.value] == true
end

local function is_reply(tvb, pinfo)
    if in_trace() and (pinfo.p2p_dir == P2pReceived or pinfo.p2p_dir == P2pSent) then
        return pinfo.p2p_dir == P2pSent
    end
    local port = ServerPort
    if pinfo.match_uint and pinfo.match_uint > 0 then port = pinfo.match_uint end
    local from_server = pinfo.src_port == port
    local to_server = pinfo.dst_port == port
    if from_server ~= to_server then return from_server end
    local n = tvb:len()
    return n >= 5 and n <= 4 + MaxData and tvb(0, 1):uint() == 0 and tvb(1, 1):uint() == 0
end

-- Where each conversation (client and server address and port) stands, from the first pass over the
-- packets; the blocks found there are kept by frame number for every later pass.
local last_of = {}
local block_of = {}

function vexmon.init()
    last_of = {}
    block_of = {}
end

local function conversation(pinfo, reply)
    local src = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local dst = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    -- client first, then server, whichever way the datagram went
    if reply then return dst .. " " .. src end
    return src .. " " .. dst
end

local function note_request(pinfo)
    if not pinfo.visited then last_of[conversation(pinfo, false)] = nil end
end

-- The frame number of the first reply of the block this reply belongs to (its own when it starts one).
local function block_start(pinfo, tag, seq)
    if not pinfo.visited then
        local key = conversation(pinfo, true)
        local prev = last_of[key]
        local start = pinfo.number
        if prev and prev.tag == tag and (prev.seq + 1) % 256 == seq then start = prev.start end
        last_of[key] = { tag = tag, seq = seq, start = start }
        block_of[pinfo.number] = start
    end
    return block_of[pinfo.number] or pinfo.number
end

function vexmon.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol = "VEXMON"
    local reply = is_reply(tvb, pinfo)
    local root = tree:add(vexmon, tvb(), reply and "Vexmon Server Protocol, Reply" or
                                         "Vexmon Server Protocol, Request")
    root:add(f.reply, reply):set_generated()
    if not reply then
        note_request(pinfo)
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
    local tag, seq = tvb(2, 1):uint(), tvb(3, 1):uint()
    local start = block_start(pinfo, tag, seq)
    root:add(f.continues, start ~= pinfo.number):set_generated()
    root:add(f.block_start, start):set_generated()
    pinfo.cols.info = string.format("Reply tag 0x%02x seq %d, %d byte%s%s", tag, seq, n - 4, n == 5 and "" or "s",
                                    start ~= pinfo.number and " (continues the block of frame " .. start .. ")" or "")
    return n
end

DissectorTable.get("udp.port"):add(ServerPort, vexmon)

-- In a server's own trace every datagram belongs to the protocol, whatever its port.
local function trace_heuristic(tvb, pinfo, tree)
    if not in_trace() then return false end
    vexmon.dissector(tvb, pinfo, tree)
    return true
end
vexmon:register_heuristic("udp", trace_heuristic)

-- The device side of a trace: the bytes as they were written or read, the direction from the packet flags.
local vexdev = Proto("vexdev", "Vexmon Device Bytes")
local DirRead, DirWrite = 1, 2
local d = vexdev.fields
d.direction = ProtoField.uint8("vexdev.direction", "Direction", base.DEC,
                               { [DirRead] = "read from the device", [DirWrite] = "written to the device" })
d.data = ProtoField.bytes("vexdev.data", "Bytes")

function vexdev.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol = "VEXDEV"
    local dir = nil
    if pinfo.p2p_dir == P2pReceived then dir = DirRead elseif pinfo.p2p_dir == P2pSent then dir = DirWrite end
    local root = tree:add(vexdev, tvb(), "Vexmon Device Bytes")
    if dir then root:add(d.direction, dir):set_generated() end
    if n > 0 then root:add(d.data, tvb()) end
    local what = dir == DirRead and "Device read" or dir == DirWrite and "Device write" or "Device bytes"
    if dir == DirRead then
        pinfo.cols.src, pinfo.cols.dst = "device", "server"
    elseif dir == DirWrite then
        pinfo.cols.src, pinfo.cols.dst = "server", "device"
    end
    local text = n > 0 and " " .. quoted(tvb():bytes(), 24) or ""
    pinfo.cols.info = string.format("%s, %d byte%s%s", what, n, n == 1 and "" or "s", text)
    return n
end

DissectorTable.get("wtap_encap"):add(wtap_encaps.USER0, vexdev)

-- The observe port (vexmon-server --observe PORT), with Decode As (UDP port -> VEXOBS) or
-- tshark -d udp.port==16388,vexobs. Its own messages start with "VXO" and a letter: S subscribe (padded
-- to 16 bytes), C the server's cookie and keep-alive window, K a keep-alive with the cookie, A the
-- server's state (0 observing, 1 full), L leave. Everything else the server sends there is a copy of a
-- reply datagram, shown with the reply's fields.
local vexobs = Proto("vexobs", "Vexmon Observe Port")
local o = vexobs.fields
local ObsNames = { S = "Subscribe", C = "Cookie", K = "Keep-alive", A = "State", L = "Leave" }
o.message = ProtoField.string("vexobs.message", "Message")
o.cookie = ProtoField.bytes("vexobs.cookie", "Cookie")
o.window = ProtoField.uint32("vexobs.window", "Keep-alive window (s)", base.DEC)
o.state = ProtoField.uint8("vexobs.state", "State", base.DEC, { [0] = "observing", [1] = "full" })
o.copy = ProtoField.bool("vexobs.copy", "Copy of a reply")

function vexobs.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    pinfo.cols.protocol = "VEXOBS"
    local root = tree:add(vexobs, tvb(), "Vexmon Observe Port")
    local letter = n >= 4 and tvb(0, 3):string() == "VXO" and tvb(3, 1):string() or nil
    local name = letter and ObsNames[letter]
    if name then
        root:add(o.message, tvb(0, 4), name)
        local info = name
        if (letter == "C" or letter == "K" or letter == "L") and n >= 12 then
            root:add(o.cookie, tvb(4, 8))
        end
        if letter == "C" and n >= 16 then
            root:add(o.window, tvb(12, 4))
            info = string.format("Cookie, keep-alive within %d s", tvb(12, 4):uint())
        elseif letter == "A" and n >= 5 then
            root:add(o.state, tvb(4, 1))
            info = tvb(4, 1):uint() == 0 and "State: observing" or "State: full, no room for another observer"
        elseif letter == "S" and n < 16 then
            info = "Subscribe, too short (ignored)"
            root:add_proto_expert_info(e_ignored)
        end
        pinfo.cols.info = info
        return n
    end
    if n < 5 then
        pinfo.cols.info = "Unknown, too short"
        root:add_proto_expert_info(e_ignored)
        return n
    end
    root:add(o.copy, true):set_generated()
    root:add(f.id, tvb(0, 2))
    root:add(f.tag, tvb(2, 1))
    root:add(f.seq, tvb(3, 1))
    root:add(f.data, tvb(4))
    pinfo.cols.info = string.format("Copy of reply tag 0x%02x seq %d, %d byte%s", tvb(2, 1):uint(), tvb(3, 1):uint(),
                                    n - 4, n == 5 and "" or "s")
    return n
end

-- No port of its own: the observe port is the operator's choice.
DissectorTable.get("udp.port"):add_for_decode_as(vexobs)
