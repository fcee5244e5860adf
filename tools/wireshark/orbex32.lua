-- The ORBEX32 link in Wireshark and tshark: a dissector for the link captures
-- that liborbex32 writes as pcapng (ORBEX_CAPTURE=run.pcapng, or
-- orbex-decode --pcapng OUT run.cap), link-layer type 147 (LINKTYPE_USER0).
--
-- Each frame is one driver call: a 12-byte record header (kind, result,
-- connection, control code, error code; docs/capture.md), then the bytes read
-- from the AI or written to it, or a control call's output. The dissector
-- joins the reads into the byte stream from the AI and the accepted writes
-- into the stream to the AI, cuts each stream into packets (a packet split
-- over several calls is reassembled and shown in the frame that completes
-- it), and keeps the host's running checksum of every channel as the library
-- keeps it, so that each checksum gets its verdict: received packets carry a
-- plain sum, sent ones a sum seeded with the channel's running value. After a
-- reset the writes are the boot image, shown as one block.
--
-- The verdicts and the meanings are those orbex-decode gives (tools/decode);
-- the two are tested against each other on the same capture.
--
--   tshark -X lua_script:orbex32.lua -r run.pcapng
--   tshark -X lua_script:orbex32.lua -r run.pcapng -Y 'orbex.channel == 4'
--   tshark -X lua_script:orbex32.lua -r run.pcapng -Y orbex.checksum.bad
--   tshark -X lua_script:orbex32.lua -r run.pcapng -q -z orbex,channels
--
-- Installed into Wireshark's plugin directory it is loaded by itself. A
-- second copy (one installed, one given with -X lua_script:) stands aside for
-- the first.

if orbex32_link_dissector then return end
orbex32_link_dissector = true

local orbex = Proto("orbex", "ORBEX32 link")

-- Lua 5.2 (the Wireshark of Debian 12) has bit32; Lua 5.3 and later have
-- bitwise operators instead, which 5.2 cannot even parse: they come in as text.
local band, bxor, lshift
if bit32 then
    band, bxor, lshift = bit32.band, bit32.bxor, bit32.lshift
else
    band, bxor, lshift = load("return function(a, b) return a & b end, function(a, b) return a ~ b end, " ..
        "function(a, n) return (a << n) & 0xFFFFFFFF end")()
end

-- ---- Names ----

local KIND_READ, KIND_WRITE, KIND_CONTROL = 0x52, 0x57, 0x43
local CODE_RESYNC, CODE_IDENTIFY, CODE_RESET = 0x9C402000, 0x9C402004, 0x9C402008
local CODE_WRITE, CODE_RELEASE, CODE_LOCK, CODE_UNLOCK = 0x9C402010, 0x9C402018, 0x9C40201C, 0x9C402020

local KERNEL_CHANNEL, COMMAND_CHANNEL, CONSOLE_CHANNEL = 1, 2, 3
local CHANNEL_COUNT = 104
local CONSOLE_LINE_LIMIT = 160
local BOOT_KEEP_LIMIT = 4 * 1024 * 1024

local kind_names = { [KIND_READ] = "read", [KIND_WRITE] = "write", [KIND_CONTROL] = "control" }
local result_names = { [0] = "failed", [1] = "succeeded" }
local control_names = {
    [0] = "none (a read)", [CODE_RESYNC] = "resync", [CODE_IDENTIFY] = "identify", [CODE_RESET] = "reset", [CODE_WRITE] = "write",
    [CODE_RELEASE] = "release", [CODE_LOCK] = "lock", [CODE_UNLOCK] = "unlock",
}
local error_names = { [0] = "none", [21] = "not ready", [55] = "device gone" }
local direction_names = { [0] = "driver control", [1] = "AI to host", [2] = "host to AI" }
local status_names = {
    [0] = "ok", [240] = "bad command", [247] = "bad mode", [248] = "no data", [249] = "not open",
    [250] = "already open", [251] = "I/O error",
}
local host_command_names = {
    [5] = "halt", [12] = "boot file version", [28] = "set parameter value", [29] = "close",
    [31] = "verify serial comms",
}
local kernel_request_names = { [1] = "close all files", [4] = "date/time", [5] = "message" }
local filer_request_names = {
    [1] = "open", [2] = "open a temporary file", [3] = "close", [4] = "close and delete", [5] = "read",
    [6] = "write", [7] = "seek", [8] = "tell", [9] = "status", [10] = "create directory",
    [11] = "write, close and open the next file",
}
local channel_roles = { [0] = "none", [1] = "kernel", [2] = "command", [3] = "console" }
local transputer_names = { [1] = "T800", [2] = "other", [3] = "T425" }
local checksum_status_names = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }

-- ---- Fields ----

local F = {}
local function field(name, f) F[name] = f end

field("kind", ProtoField.uint8("orbex.record.kind", "Call kind", base.HEX, kind_names))
field("result", ProtoField.uint8("orbex.record.result", "Result", base.DEC, result_names))
field("connection", ProtoField.uint16("orbex.connection", "Connection", base.DEC, nil, nil,
    "Driver connection of the call, numbered from 1 in the order the process opened them; 0 not known"))
field("code", ProtoField.uint32("orbex.record.code", "Control code", base.HEX, control_names))
field("error", ProtoField.uint32("orbex.record.error", "Error code", base.DEC, error_names))
field("data", ProtoField.bytes("orbex.record.data", "Bytes"))
field("call", ProtoField.string("orbex.call", "Call"))
field("direction", ProtoField.uint8("orbex.direction", "Direction", base.DEC, direction_names))
field("release_end", ProtoField.bool("orbex.record.ended_by_release", "Ended by the release"))

field("packet", ProtoField.bytes("orbex.packet", "Packet"))
field("channel", ProtoField.uint8("orbex.channel", "Channel", base.DEC, nil, 0x7F))
field("extended", ProtoField.bool("orbex.extended", "Extended", 8, nil, 0x80))
field("command", ProtoField.uint8("orbex.command", "Command", base.DEC))
field("status", ProtoField.uint8("orbex.status", "Status", base.DEC, status_names))
field("byte", ProtoField.uint8("orbex.byte", "Byte 1", base.HEX))
field("parameter", ProtoField.uint8("orbex.parameter", "Parameter", base.DEC))
field("length", ProtoField.uint16("orbex.length", "Data length", base.DEC))
field("payload", ProtoField.bytes("orbex.payload", "Data"))
field("checksum", ProtoField.uint8("orbex.checksum", "Checksum", base.HEX))
field("checksum_status", ProtoField.uint8("orbex.checksum.status", "Checksum status", base.DEC, checksum_status_names))
field("checksum_form", ProtoField.string("orbex.checksum.form", "Checksum form"))
field("checksum_seed", ProtoField.uint8("orbex.checksum.seed", "Seed", base.HEX))
field("checksum_expected", ProtoField.uint8("orbex.checksum.expected", "Expected checksum", base.HEX))
field("checksum_bad", ProtoField.bool("orbex.checksum.bad", "Bad checksum"))
field("dropped", ProtoField.bool("orbex.dropped", "Dropped by the host"))
field("meaning", ProtoField.string("orbex.meaning", "Meaning"))
field("request_in", ProtoField.framenum("orbex.request_in", "Request in", base.NONE, frametype.REQUEST))
field("response_in", ProtoField.framenum("orbex.response_in", "Response in", base.NONE, frametype.RESPONSE))
field("fragment", ProtoField.framenum("orbex.fragment", "Part in frame", base.NONE))
field("fragment_count", ProtoField.uint32("orbex.fragment.count", "Frames"))
field("reassembled_in", ProtoField.framenum("orbex.reassembled_in", "Packet completed in", base.NONE))
field("partial", ProtoField.bytes("orbex.partial", "Part of a packet"))

field("kernel_command", ProtoField.uint8("orbex.kernel.command", "Kernel request", base.DEC, kernel_request_names))
field("kernel_status", ProtoField.uint8("orbex.kernel.status", "Kernel reply status", base.DEC, status_names))
field("kernel_message", ProtoField.string("orbex.kernel.message", "Message"))
field("kernel_datetime", ProtoField.string("orbex.kernel.datetime", "Date and time"))

field("host_command", ProtoField.uint8("orbex.host.command", "Host command", base.DEC, host_command_names))
field("host_parameter", ProtoField.uint8("orbex.host.parameter", "Command parameter", base.DEC))
field("host_status", ProtoField.uint8("orbex.host.status", "Response status", base.DEC, status_names))
field("host_response_to", ProtoField.uint8("orbex.host.response_to", "Response to command", base.DEC,
    host_command_names))
field("host_version", ProtoField.string("orbex.host.version", "Boot file version"))
field("host_port1", ProtoField.int16("orbex.host.serial.port1", "Port 1 baud rate"))
field("host_port2", ProtoField.int16("orbex.host.serial.port2", "Port 2 baud rate"))
field("host_inlets", ProtoField.uint8("orbex.host.serial.inlets", "Inlet flags", base.HEX))
field("host_word", ProtoField.uint16("orbex.host.parameter.word", "Parameter word", base.HEX))
field("host_text", ProtoField.string("orbex.host.parameter.text", "Parameter text"))
field("host_value", ProtoField.int32("orbex.host.parameter.value", "Parameter value"))

field("filer_slot", ProtoField.uint8("orbex.filer.slot", "File slot", base.DEC))
field("filer_command", ProtoField.uint8("orbex.filer.command", "Filer request", base.DEC, filer_request_names))
field("filer_status", ProtoField.uint8("orbex.filer.status", "Filer reply status", base.DEC, status_names))
field("filer_name", ProtoField.string("orbex.filer.name", "File name"))
field("filer_mode", ProtoField.int8("orbex.filer.mode", "Open mode"))
field("filer_block", ProtoField.int16("orbex.filer.block_size", "Block size"))
field("filer_offset", ProtoField.int32("orbex.filer.offset", "Seek offset"))
field("filer_position", ProtoField.int32("orbex.filer.position", "Position"))
field("filer_bytes", ProtoField.uint16("orbex.filer.bytes", "File bytes"))

field("console_char", ProtoField.uint8("orbex.console.char", "Console character", base.HEX))
field("console_line", ProtoField.string("orbex.console.line", "Console line"))

field("boot", ProtoField.bytes("orbex.boot", "Boot image"))
field("boot_bytes", ProtoField.uint32("orbex.boot.bytes", "Image bytes"))
field("boot_blocks", ProtoField.uint32("orbex.boot.blocks", "Blocks"))
field("boot_block", ProtoField.uint32("orbex.boot.block", "Boot block"))
field("boot_magic", ProtoField.string("orbex.boot.magic", "Magic"))
field("boot_version", ProtoField.uint8("orbex.boot.version", "Image version"))
field("boot_transputer", ProtoField.uint8("orbex.boot.transputer", "Made for", base.DEC, transputer_names))
field("boot_script", ProtoField.uint32("orbex.boot.script_bytes", "Script bytes"))
field("boot_hash", ProtoField.uint32("orbex.boot.hash", "Script hash (FNV-1a)", base.HEX))
field("boot_hash_bad", ProtoField.bool("orbex.boot.hash.bad", "Wrong hash"))
field("boot_cut", ProtoField.bool("orbex.boot.cut_short", "Image cut short"))
field("boot_in", ProtoField.framenum("orbex.boot.reassembled_in", "Boot image complete in", base.NONE))

field("identify_byte0", ProtoField.uint8("orbex.identify.transputer", "Transputer byte", base.HEX,
    { [0] = "T800", [0x21] = "other" }))
field("identify_status", ProtoField.uint8("orbex.identify.status", "Identify status", base.HEX))

local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
orbex.fields = field_list

local E = {
    checksum = ProtoExpert.new("orbex.checksum.bad.expert", "Checksum does not verify", expert.group.CHECKSUM,
        expert.severity.ERROR),
    failed = ProtoExpert.new("orbex.call.failed", "Driver call failed", expert.group.RESPONSE_CODE,
        expert.severity.WARN),
    release = ProtoExpert.new("orbex.call.release_end", "Read ended by the release (the normal end)",
        expert.group.SEQUENCE, expert.severity.CHAT),
    hash = ProtoExpert.new("orbex.boot.hash.wrong", "Boot image hash is wrong", expert.group.MALFORMED,
        expert.severity.ERROR),
    channel = ProtoExpert.new("orbex.channel.unknown", "No such channel", expert.group.PROTOCOL,
        expert.severity.WARN),
    short = ProtoExpert.new("orbex.record.short", "Record shorter than its header", expert.group.MALFORMED,
        expert.severity.ERROR),
    malformed = ProtoExpert.new("orbex.record.malformed", "Not a link record (kind or result unknown)",
        expert.group.MALFORMED, expert.severity.ERROR),
}
orbex.experts = { E.checksum, E.failed, E.release, E.hash, E.channel, E.short, E.malformed }

-- ---- Text, as orbex-decode writes it ----

local function hex2(b) return string.format("0x%02X", b) end

-- Printable text in quotes, other bytes as \xNN.
local function quote(s)
    local out = { '"' }
    for i = 1, #s do
        local c = s:byte(i)
        if c == 0x22 then out[#out + 1] = '\\"'
        elseif c >= 0x20 and c < 0x7F then out[#out + 1] = string.char(c)
        elseif c == 0x0A then out[#out + 1] = "\\n"
        elseif c == 0x0D then out[#out + 1] = "\\r"
        elseif c == 0x09 then out[#out + 1] = "\\t"
        else out[#out + 1] = string.format("\\x%02X", c) end
    end
    out[#out + 1] = '"'
    return table.concat(out)
end

-- Text up to the first zero byte.
local function text_of(s)
    local zero = s:find("\0", 1, true)
    return zero and s:sub(1, zero - 1) or s
end

local function hex_bytes(s, limit)
    local out = {}
    for i = 1, math.min(#s, limit) do out[#out + 1] = string.format("%02X", s:byte(i)) end
    local text = table.concat(out, " ")
    if #s > limit then text = text .. " ..." end
    return text
end

local function status_text(status)
    local name = status_names[status]
    return name and string.format("status %d (%s)", status, name) or string.format("status %d", status)
end

local function host_command_text(command)
    local name = host_command_names[command]
    return name and string.format("command %d (%s)", command, name) or string.format("command %d", command)
end

local function error_name(code) return code ~= 0 and error_names[code] or "failure" end

local function le16(s, at) return s:byte(at) + 256 * s:byte(at + 1) end
local function le32(s, at) return le16(s, at) + 65536 * le16(s, at + 2) end
local function signed16(v) return v >= 0x8000 and v - 0x10000 or v end
local function signed32(v) return v >= 0x80000000 and v - 0x100000000 or v end
local function signed8(v) return v >= 0x80 and v - 0x100 or v end

local function sum8(seed, s)
    local sum = seed
    for i = 1, #s, 4096 do
        local bytes = { s:byte(i, math.min(#s, i + 4095)) }
        for j = 1, #bytes do sum = sum + bytes[j] end
        sum = sum % 256
    end
    return sum % 256
end

-- 32-bit FNV-1a; the product is split so that it stays exact in a double.
local function fnv1a(s, from, to)
    local hash = 2166136261
    for i = from, to do
        hash = bxor(hash, s:byte(i))
        hash = (hash * 403 + lshift(hash, 24)) % 4294967296
    end
    return hash
end

local function serial_comms_report(report)
    if #report < 5 then return string.format("serial comms report of %d bytes (5 wanted)", #report) end
    local port1, port2, flags = signed16(le16(report, 1)), signed16(le16(report, 3)), report:byte(5)
    local text = string.format("port 1 %d baud, port 2 %d baud, inlet flags 0x%02X", port1, port2, flags)
    local devices = {
        { 0x01, "KV4100 or RANZ GC" }, { 0x02, "TL2740 with Brix controller" }, { 0x04, "TL2740 with RS232" },
        { 0x10, "Q310R autosampler" }, { 0x20, "Ostrel robot controller" },
    }
    local found = {}
    for _, device in ipairs(devices) do
        if band(flags, device[1]) ~= 0 then found[#found + 1] = device[2] end
    end
    if #found == 0 then return text .. ": no inlet devices" end
    return text .. ": " .. table.concat(found, ", ")
end

-- ---- The state of the first pass ----
--
-- Wireshark dissects the frames in order once (pinfo.visited false), then
-- again in any order when a frame is shown. The first pass keeps the link's
-- state (the two streams, the channels' running checksums, the open files,
-- the boot image) and leaves for each frame what it found there; every pass
-- shows the frame from that alone.

local S          -- the link's state while the first pass runs
local frames     -- frame number -> what the first pass found in it
local conversations  -- channel -> counts, for -z orbex,channels

local function new_channel()
    return { seed = 0, request = -1, replies = 0, block_size = 0, file = "", next_name = "", request_frame = nil }
end

local function new_stream(from_ai)
    return { from_ai = from_ai, pieces = {}, have = 0, wanted = 4 }
end

local function reset_state()
    S = {
        from_ai = new_stream(true), to_ai = new_stream(false),
        channels = {}, host_command = -1, host_command_frame = nil,
        console_in = { chars = 0, text = "", bad = 0, cr = false },
        console_out = { chars = 0, text = "", bad = 0, cr = false },
        boot = nil,           -- the image being downloaded after a reset
        gone_reads = {},      -- reads failed with 55 since the last other call
        after_release = false,
    }
    for channel = 0, CHANNEL_COUNT - 1 do S.channels[channel] = new_channel() end
    frames = {}
    conversations = {}
end
reset_state()

function orbex.init() reset_state() end

local function conversation(channel)
    local c = conversations[channel]
    if not c then
        c = { to_ai = 0, from_ai = 0, bytes_to_ai = 0, bytes_from_ai = 0, bad = 0, first = nil, last = nil, file = "" }
        conversations[channel] = c
    end
    return c
end

-- ---- Packets: what the host makes of them ----

-- The header fields of a whole packet (p.bytes).
local function packet_fields(p)
    local b = p.bytes
    p.channel = band(b:byte(1), 0x7F)
    p.extended = band(b:byte(1), 0x80) ~= 0
    p.code = b:byte(2)
    if p.extended then
        p.length = le16(b, 3)
        p.data = b:sub(5, 4 + p.length)
        p.checksum = b:byte(5 + p.length)
        p.header = b:sub(1, 4)
    else
        p.length = 0
        p.data = ""
        p.checksum = b:byte(4)
        p.header = b:sub(1, 3)
        p.parameter = b:byte(3)
    end
end

local function open_name(data)
    if #data < 1 then return "" end
    return text_of(data:sub(2))
end

local function on_file(state) return state.file == "" and "" or " on " .. state.file end
local function to_file(state) return state.file == "" and "" or " to " .. state.file end

local function kernel_request(p)
    local code = p.code
    if code == 1 then return "close all files" end
    if code == 4 then return "date/time request" end
    if code == 5 then
        p.message = p.data
        return #p.data == 0 and "message, empty" or "message " .. quote(p.data)
    end
    return string.format("unknown kernel request %d", code)
end

local function command_response(p)
    local text
    if S.host_command < 0 then
        text = "response with no command outstanding"
    else
        text = "response to " .. host_command_text(S.host_command)
        p.response_to = S.host_command
    end
    text = text .. ": " .. status_text(p.code)
    if p.extended and #p.data > 0 then
        if S.host_command == 31 then
            text = text .. "; " .. serial_comms_report(p.data)
            p.serial = #p.data >= 5
        elseif S.host_command == 12 then
            p.version = text_of(p.data)
            text = text .. ", version " .. quote(p.version)
        else
            text = text .. ", data " .. hex_bytes(p.data, 16)
        end
    end
    S.host_command = -1
    return text
end

local function filer_request(p, state)
    local data, n = p.data, #p.data
    local code = p.code
    if code == 1 then
        if n == 0 then return "open without a name" end
        state.file = open_name(data)
        p.file_name = state.file
        p.mode = signed8(data:byte(1))
        return "open " .. quote(state.file) .. string.format(" mode %d", p.mode)
    elseif code == 2 then
        state.file = ""
        return string.format("open a temporary file, mode %d", p.parameter or p.length % 256)
    elseif code == 3 then return "close" .. on_file(state)
    elseif code == 4 then return "close and delete" .. on_file(state)
    elseif code == 5 then
        state.block_size = n >= 2 and signed16(le16(data, 1)) or 0
        if n >= 2 then
            p.block_size = state.block_size
            return string.format("read a block of %d bytes", state.block_size) .. on_file(state)
        end
        return "read without a block size"
    elseif code == 6 then
        p.file_bytes = n
        return string.format("write %d bytes", n) .. to_file(state)
    elseif code == 7 then
        if n ~= 4 then return string.format("seek with %d data bytes (4 wanted)", n) end
        local offset = signed32(le32(data, 1))
        p.seek = offset
        if offset == -1 then return "seek to the end" .. on_file(state) end
        if offset == -2 then return "seek: stay where it is" .. on_file(state) end
        return string.format("seek to %d", offset) .. on_file(state)
    elseif code == 8 then return "tell the position" .. on_file(state)
    elseif code == 9 then return "report the status" .. on_file(state)
    elseif code == 10 then
        p.file_name = text_of(data)
        return "create directory " .. quote(p.file_name)
    elseif code == 11 then
        state.next_name = open_name(data)
        p.file_name = state.next_name
        p.file_bytes = n
        local text = string.format("write %d bytes", n) .. to_file(state) .. ", close, then open " ..
            quote(state.next_name)
        if n > 0 then text = text .. string.format(" mode %d", signed8(data:byte(1))) end
        return text
    end
    return string.format("unknown filer request %d", code)
end

local function host_command(p)
    S.host_command = p.code
    local text = host_command_text(p.code)
    if not p.extended then
        if p.parameter ~= 0 then text = text .. string.format(", parameter %d", p.parameter) end
        return text
    end
    local data = p.data
    if p.code == 28 and #data == 8 then
        local l1, l2 = data:byte(3), data:byte(4)
        local letters = l1 == 0 and "" or (l2 == 0 and string.char(l1) or string.char(l1, l2))
        p.para = { word = le16(data, 1), text = letters, value = signed32(le32(data, 5)) }
        return text .. string.format(": word 0x%04X, text ", p.para.word) .. quote(letters) ..
            string.format(", value %d", p.para.value)
    end
    text = text .. string.format(", %d data bytes", #data)
    if #data > 0 then text = text .. ": " .. hex_bytes(data, 16) end
    return text
end

local function kernel_reply(p, state)
    local status = status_text(p.code)
    local request = state.request
    if request == 4 then
        if p.extended then
            local text = text_of(p.data)
            while text:sub(-1) == "\n" do text = text:sub(1, -2) end
            p.datetime = text
            local out = "date/time " .. quote(text)
            if #p.data ~= 26 then out = out .. string.format(" (%d bytes, 26 wanted)", #p.data) end
            return out
        end
        return "date/time: " .. status
    elseif request == 1 then return "close all files: " .. status
    elseif request == 5 then return "message: " .. status
    elseif request == -1 then return "reply without a request: " .. status
    end
    return string.format("kernel request %d: ", request) .. status
end

local function filer_reply(p, state)
    local status = p.code
    local text = status_text(status)
    local request = state.request
    if request == 11 then
        if state.replies == 0 then return "write: " .. text end
        if state.replies == 1 then return "close: " .. text end
        if state.replies == 2 then
            state.file = state.next_name
            return "open " .. quote(state.next_name) .. ": " .. text
        end
    end
    if request == 1 then return "open: " .. text
    elseif request == 2 then return "temporary open: " .. text
    elseif request == 3 then return "close: " .. text
    elseif request == 4 then return "close and delete: " .. text
    elseif request == 5 then
        if not p.extended then return "read: " .. text end
        local out = string.format("read: %s, %d bytes", text, #p.data)
        if status == 0 and #p.data < state.block_size then out = out .. " (end of file)" end
        p.file_bytes = #p.data
        return out
    elseif request == 6 then return "write: " .. text
    elseif request == 7 then return "seek: " .. text
    elseif request == 8 then
        if p.extended and #p.data == 4 then
            p.position = signed32(le32(p.data, 1))
            return string.format("tell: %s, position %d", text, p.position)
        end
        return "tell: " .. text
    elseif request == 9 then return "status: last " .. text
    elseif request == 10 then return "create directory: " .. text
    elseif request == -1 then return "reply without a request: " .. text
    end
    return "reply: " .. text
end

-- A console character: lines end at LF, CR or CR LF; a line of 160
-- characters is put out without an end. The packet that ends a line carries it.
local function console_char(line, p, verified)
    local c = p.code
    local function flush(ended)
        if line.chars == 0 then return end
        ended = ended or line.cr
        p.console_line = line.text
        p.console_line_end = ended
        line.chars, line.text, line.bad, line.cr = 0, "", 0, false
    end
    if line.cr then
        if c == 0x0A then
            line.chars = line.chars + 1
            if not verified then line.bad = line.bad + 1 end
            flush(true)
            return
        end
        -- A line ended by CR alone is put out with the character after it.
        flush(true)
    end
    line.chars = line.chars + 1
    if not verified then line.bad = line.bad + 1 end
    if c == 0x0A then
        flush(true)
    elseif c == 0x0D then
        line.cr = true
    else
        line.text = line.text .. string.char(c)
        if #line.text >= CONSOLE_LINE_LIMIT then flush(false) end
    end
end

local function verdict(p, sent, seed, expected, form)
    p.seed, p.expected, p.form = seed, expected, form
    p.checksum_status = sent == expected and 1 or 0
end

-- A request or a host command opens an exchange on its channel; the replies
-- that follow point back to it, and it to the first of them.
local function link_reply(p, request_frame, frame_number)
    if not request_frame then return end
    p.request_in = request_frame
    local request = frames[request_frame]
    if request and not request.response_in then request.response_in = frame_number end
end

local function from_ai(p, frame_number)
    local channel = p.channel
    local sum = sum8(sum8(0, p.header), p.data)
    if channel == CONSOLE_CHANNEL then
        S.channels[channel].seed = 0
        verdict(p, p.checksum, 0, sum, "plain sum (not checked by the host)")
        console_char(S.console_in, p, sum == p.checksum)
        p.meaning = string.format("console character %s", quote(string.char(p.code)))
        return
    end
    if channel == 0 or channel >= CHANNEL_COUNT then
        if channel == 0 and not p.extended and p.code == 0 and p.parameter == 0 and p.checksum == 0 then
            p.meaning = "zero header: framing lost, the host resyncs"
        elseif channel == 0 then
            p.meaning = "channel 0: no handler"
        else
            p.meaning = "no such channel: the host drops it"
            p.unknown_channel = true
        end
        verdict(p, p.checksum, 0, sum, "plain sum")
        return
    end
    local state = S.channels[channel]
    local before = {}
    for k, v in pairs(state) do before[k] = v end
    verdict(p, p.checksum, 0, sum, "plain sum")
    local meaning
    if channel == KERNEL_CHANNEL then meaning = kernel_request(p)
    elseif channel == COMMAND_CHANNEL then meaning = command_response(p)
    else meaning = filer_request(p, state) end
    if p.checksum ~= sum then
        for k, v in pairs(before) do state[k] = v end
        state.seed, state.request = 0, -1
        state.request_frame = nil
        meaning = meaning .. "; dropped by the host"
        p.dropped = true
        if channel == COMMAND_CHANNEL then S.host_command = -1 end
    else
        state.seed = p.checksum
        state.request = p.code
        state.replies = 0
        if channel == COMMAND_CHANNEL then
            link_reply(p, S.host_command_frame, frame_number)
        else
            state.request_frame = frame_number
        end
    end
    -- A response, verified or not, ends the command it answers.
    if channel == COMMAND_CHANNEL then S.host_command_frame = nil end
    p.meaning = meaning
end

local function to_ai(p, frame_number)
    local channel = p.channel
    if channel >= CHANNEL_COUNT then
        p.checksum_status = 2
        p.form = "not known: no such channel"
        p.meaning = "no such channel"
        p.unknown_channel = true
        return
    end
    local state = S.channels[channel]
    local seed = channel == COMMAND_CHANNEL and 0 or state.seed
    local expected = sum8(sum8(seed, p.header), p.data)
    if not p.extended and channel == KERNEL_CHANNEL and p.checksum ~= expected and
        p.checksum == (seed + p.bytes:byte(1) + p.bytes:byte(3)) % 256 then
        verdict(p, p.checksum, seed, p.checksum, "kernel result (seeded sum without byte 1)")
        p.kernel_result = true
    else
        verdict(p, p.checksum, seed, expected, channel == COMMAND_CHANNEL and "sum from 0 (host command)" or
            "seeded sum")
    end
    state.seed = p.checksum
    if channel == CONSOLE_CHANNEL then
        console_char(S.console_out, p, p.checksum == expected)
        p.meaning = string.format("console character %s", quote(string.char(p.code)))
        return
    end
    if channel == COMMAND_CHANNEL then
        p.meaning = host_command(p)
        S.host_command_frame = frame_number
    elseif channel == KERNEL_CHANNEL then
        p.meaning = kernel_reply(p, state)
        link_reply(p, state.request_frame, frame_number)
    elseif channel == 0 then
        p.meaning = "channel 0"
    else
        p.meaning = filer_reply(p, state)
        link_reply(p, state.request_frame, frame_number)
    end
    state.replies = state.replies + 1
end

local function count_packet(p, frame_number)
    local c = conversation(p.channel)
    if p.from_ai then
        c.from_ai, c.bytes_from_ai = c.from_ai + 1, c.bytes_from_ai + #p.bytes
    else
        c.to_ai, c.bytes_to_ai = c.to_ai + 1, c.bytes_to_ai + #p.bytes
    end
    if p.checksum_status == 0 then c.bad = c.bad + 1 end
    c.first = c.first or frame_number
    c.last = frame_number
    local state = S.channels[p.channel]
    if state and state.file ~= "" then c.file = state.file end
end

-- ---- The streams ----

-- Feeds bytes of one direction (a string, at offset in the frame's data);
-- each packet it completes is handed to done with its bytes and the frames
-- its parts came from.
local function feed(stream, bytes, frame_number, offset, done)
    local at = 1
    while at <= #bytes do
        local take = math.min(stream.wanted - stream.have, #bytes - at + 1)
        stream.pieces[#stream.pieces + 1] = { frame = frame_number, offset = offset + at - 1, length = take,
                                              bytes = bytes:sub(at, at + take - 1) }
        stream.have = stream.have + take
        at = at + take
        if stream.have == 4 and stream.wanted == 4 then
            local head = {}
            for _, piece in ipairs(stream.pieces) do head[#head + 1] = piece.bytes end
            head = table.concat(head)
            if band(head:byte(1), 0x80) ~= 0 then stream.wanted = 5 + le16(head, 3) end
        end
        if stream.have == stream.wanted then
            local all = {}
            for _, piece in ipairs(stream.pieces) do all[#all + 1] = piece.bytes end
            done(table.concat(all), stream.pieces)
            stream.pieces, stream.have, stream.wanted = {}, 0, 4
        end
    end
end

-- The part of an unfinished packet that this frame holds, if any.
local function pending_part(stream, frame_number)
    local last = stream.pieces[#stream.pieces]
    if last and last.frame == frame_number then
        local first = stream.pieces[1].bytes:byte(1)
        return { offset = last.offset, length = last.length, have = stream.have, wanted = stream.wanted,
                 channel = band(first, 0x7F) }
    end
end

-- ---- The boot image ----

local function end_boot(info, frame_number)
    local boot = S.boot
    S.boot = nil
    if not boot or boot.blocks == 0 then return end
    local image = table.concat(boot.kept)
    local b = { bytes = boot.count, blocks = boot.blocks, image = image, frames = boot.frames }
    if #image >= 16 and image:sub(1, 4) == "ORBF" then
        b.orbf = true
        b.version = image:byte(5)
        b.kind = image:byte(6)
        b.script = le32(image, 9)
        b.hash = le32(image, 13)
        local kind_name = transputer_names[b.kind] or "unknown kind"
        local text = string.format("; ORBF image version %d for %s, script %d bytes", b.version, kind_name, b.script)
        if #image - 16 >= b.script then
            b.hash_ok = fnv1a(image, 17, 16 + b.script) == b.hash
            text = text .. (b.hash_ok and ", hash ok" or ", hash WRONG")
        elseif boot.count < 16 + b.script then
            b.cut_short = true
            text = text .. string.format(", cut short (%d of %d bytes)", boot.count, 16 + b.script)
        end
        b.text = text
    elseif #image > 0 then
        b.text = "; first bytes " .. hex_bytes(image, 8)
    else
        b.text = ""
    end
    b.summary = string.format("boot image: %d bytes in %d block%s", boot.count, boot.blocks,
        boot.blocks == 1 and "" or "s") .. b.text
    info.boot = b
    for _, n in ipairs(boot.frames) do
        if frames[n] and frames[n].boot_block then frames[n].boot_block.complete_in = frame_number end
    end
end

local function start_boot()
    S.boot = { kept = {}, kept_bytes = 0, count = 0, blocks = 0, expected = nil, frames = {} }
    S.to_ai = new_stream(false)
    for channel = 0, CHANNEL_COUNT - 1 do S.channels[channel] = new_channel() end
    S.host_command = -1
    S.host_command_frame = nil
end

-- The boot image's share of a write; returns the bytes it used.
local function boot_bytes(info, bytes, frame_number)
    local boot = S.boot
    local take = #bytes
    if boot.expected then take = math.min(take, boot.expected - boot.count) end
    local keep = math.min(take, BOOT_KEEP_LIMIT - boot.kept_bytes)
    if keep > 0 then
        boot.kept[#boot.kept + 1] = bytes:sub(1, keep)
        boot.kept_bytes = boot.kept_bytes + keep
    end
    local first = boot.count
    boot.count = boot.count + take
    boot.blocks = boot.blocks + 1
    boot.frames[#boot.frames + 1] = frame_number
    if not boot.expected and boot.kept_bytes >= 16 then
        local head = table.concat(boot.kept):sub(1, 16)
        if head:sub(1, 4) == "ORBF" then
            boot.expected = 16 + le32(head, 9)
            if boot.count > boot.expected then
                take = take - (boot.count - boot.expected)
                boot.count = boot.expected
            end
        end
    end
    info.boot_block = { index = boot.blocks, first = first, length = take }
    if boot.expected and boot.count >= boot.expected then end_boot(info, frame_number) end
    return take
end

-- ---- Records ----

-- The reads that a release ended: a read failed with 55 just before the
-- release (with at most lock calls between) or just after it.
local function note_release_ends(info, frame_number)
    local gone = info.kind == KIND_READ and not info.ok and info.error == 55
    local lock = info.kind == KIND_CONTROL and (info.code == CODE_LOCK or info.code == CODE_UNLOCK)
    if gone then
        if S.after_release then info.release_end = true
        else S.gone_reads[#S.gone_reads + 1] = frame_number end
        return
    end
    if lock then return end
    S.after_release = info.kind == KIND_CONTROL and info.code == CODE_RELEASE
    if S.after_release then
        for _, n in ipairs(S.gone_reads) do frames[n].release_end = true end
    end
    S.gone_reads = {}
end

local function first_pass(tvb, pinfo, info)
    local n = pinfo.number
    note_release_ends(info, n)
    local bytes = info.length > 0 and tvb:raw(12, info.length) or ""
    local function packet_done(from)
        return function(whole, pieces)
            local p = { from_ai = from, bytes = whole }
            if #pieces > 1 or pieces[1].frame ~= n then
                p.pieces = {}
                for i, piece in ipairs(pieces) do p.pieces[i] = { frame = piece.frame, length = piece.length } end
                for _, piece in ipairs(pieces) do
                    local f = frames[piece.frame]
                    if f and piece.frame ~= n then f.reassembled_in = f.reassembled_in or n end
                end
                p.offset = pieces[#pieces].offset
            else
                p.offset = pieces[1].offset
            end
            packet_fields(p)
            if from then from_ai(p, n) else to_ai(p, n) end
            count_packet(p, n)
            info.packets[#info.packets + 1] = p
        end
    end
    if info.kind == KIND_READ then
        if info.ok then
            if S.boot then end_boot(info, n) end
            feed(S.from_ai, bytes, n, 12, packet_done(true))
            info.partial = pending_part(S.from_ai, n)
        end
    elseif info.kind == KIND_WRITE then
        if info.ok then
            local used = 0
            if S.boot then used = boot_bytes(info, bytes, n) end
            if used < #bytes then
                feed(S.to_ai, bytes:sub(used + 1), n, 12 + used, packet_done(false))
                info.partial = pending_part(S.to_ai, n)
            end
        end
    elseif info.ok and info.code == CODE_RESET then
        if S.boot then end_boot(info, n) end
        start_boot()
    end
end

-- ---- Showing a frame ----

local function call_name(info)
    if info.kind == KIND_READ then return "read" end
    if info.kind == KIND_WRITE then return "write" end
    return info.code ~= 0 and control_names[info.code] or string.format("control 0x%08X", info.code)
end

local function call_text(info)
    local name = call_name(info)
    if not info.ok then
        if info.kind == KIND_READ and info.release_end then
            return string.format("read ended by the release: error %d (%s)", info.error, error_name(info.error))
        end
        if info.kind == KIND_WRITE then
            return string.format("write of %d bytes refused: error %d (%s)", info.length, info.error,
                error_name(info.error))
        end
        if info.kind == KIND_CONTROL and (info.code == 0 or not control_names[info.code]) then
            return name .. " failed"
        end
        return string.format("%s failed: error %d (%s)", name, info.error, error_name(info.error))
    end
    if info.kind == KIND_CONTROL and info.code == CODE_IDENTIFY then
        local b0, b1 = info.answer0 or 0, info.answer1 or 0
        local transputer = b0 == 0 and "T800" or (b0 == 0x21 and "other" or "T425")
        local ok = band(b1, 0x7F) == 0
        return string.format("identify: answer 0x%02X 0x%02X (%s, %s)", b0, b1, transputer,
            ok and "status ok" or "status bad")
    end
    return nil
end

local function add_checksum(tree, ptvb, at, p)
    local item = tree:add(F.checksum, ptvb(at, 1))
    local text
    if p.checksum_status == 2 then
        text = "not known"
    elseif p.checksum_status == 1 then
        text = string.format("ok, %s%s", p.form, p.seed ~= 0 and string.format(" with seed %s", hex2(p.seed)) or "")
    else
        text = string.format("BAD, want %s (%s%s)", hex2(p.expected), p.form,
            p.seed ~= 0 and string.format(" with seed %s", hex2(p.seed)) or "")
    end
    item:append_text(" [" .. text .. "]")
    local sub = item
    sub:add(F.checksum_status, p.checksum_status):set_generated()
    if p.form then sub:add(F.checksum_form, p.form):set_generated() end
    if p.seed then sub:add(F.checksum_seed, p.seed):set_generated() end
    if p.expected then sub:add(F.checksum_expected, p.expected):set_generated() end
    if p.checksum_status == 0 then
        sub:add(F.checksum_bad, true):set_generated()
        sub:add_proto_expert_info(E.checksum, string.format("Checksum %s does not verify: %s wanted",
            hex2(p.checksum), hex2(p.expected)))
    end
end

local function add_services(tree, ptvb, p)
    local channel, data_at = p.channel, 4
    if channel == KERNEL_CHANNEL then
        if p.from_ai then tree:add(F.kernel_command, ptvb(1, 1))
        else tree:add(F.kernel_status, ptvb(p.kernel_result and 2 or 1, 1)) end
        if p.message then tree:add(F.kernel_message, ptvb(data_at, #p.data), p.message) end
        if p.datetime then tree:add(F.kernel_datetime, ptvb(data_at, #p.data), p.datetime) end
    elseif channel == COMMAND_CHANNEL then
        if p.from_ai then
            tree:add(F.host_status, ptvb(1, 1))
            if p.response_to then tree:add(F.host_response_to, p.response_to):set_generated() end
            if p.version then tree:add(F.host_version, ptvb(data_at, #p.data), p.version) end
            if p.serial then
                tree:add_le(F.host_port1, ptvb(data_at, 2))
                tree:add_le(F.host_port2, ptvb(data_at + 2, 2))
                tree:add(F.host_inlets, ptvb(data_at + 4, 1))
            end
        else
            tree:add(F.host_command, ptvb(1, 1))
            if not p.extended then tree:add(F.host_parameter, ptvb(2, 1)) end
            if p.para then
                tree:add_le(F.host_word, ptvb(data_at, 2))
                tree:add(F.host_text, ptvb(data_at + 2, 2), p.para.text)
                tree:add_le(F.host_value, ptvb(data_at + 4, 4))
            end
        end
    elseif channel == CONSOLE_CHANNEL then
        local item = tree:add(F.console_char, ptvb(1, 1))
        item:append_text(" " .. quote(string.char(p.code)))
        if p.console_line then
            tree:add(F.console_line, p.console_line):set_generated()
        end
    elseif channel >= 4 and channel < CHANNEL_COUNT then
        tree:add(F.filer_slot, channel - 4):set_generated()
        if p.from_ai then tree:add(F.filer_command, ptvb(1, 1))
        else tree:add(F.filer_status, ptvb(1, 1)) end
        if p.file_name then tree:add(F.filer_name, ptvb(data_at, #p.data), p.file_name) end
        if p.mode then tree:add(F.filer_mode, ptvb(data_at, 1)) end
        if p.block_size then tree:add_le(F.filer_block, ptvb(data_at, 2)) end
        if p.seek then tree:add_le(F.filer_offset, ptvb(data_at, 4)) end
        if p.position then tree:add_le(F.filer_position, ptvb(data_at, 4)) end
        if p.file_bytes then tree:add(F.filer_bytes, p.file_bytes):set_generated() end
    end
end

local function show_packet(tree, ptvb, p)
    local arrow = p.from_ai and "AI to host" or "host to AI"
    local item = tree:add(F.packet, ptvb())
    item:set_text(string.format("Packet, %s, channel %d, %s: %s", arrow, p.channel,
        p.extended and "extended" or "normal", p.meaning))
    local sub = item
    sub:add(F.channel, ptvb(0, 1))
    sub:add(F.extended, ptvb(0, 1))
    local status_byte
    if p.from_ai then status_byte = p.channel == COMMAND_CHANNEL else status_byte = p.channel ~= COMMAND_CHANNEL end
    if p.channel == 0 or p.channel >= CHANNEL_COUNT then
        sub:add(F.byte, ptvb(1, 1))
    elseif status_byte then
        sub:add(F.status, ptvb(1, 1))
    else
        sub:add(F.command, ptvb(1, 1))
    end
    if p.extended then
        sub:add_le(F.length, ptvb(2, 2))
        if p.length > 0 then sub:add(F.payload, ptvb(4, p.length)) end
        add_checksum(sub, ptvb, 4 + p.length, p)
    else
        sub:add(F.parameter, ptvb(2, 1))
        add_checksum(sub, ptvb, 3, p)
    end
    add_services(sub, ptvb, p)
    sub:add(F.meaning, p.meaning):set_generated()
    if p.dropped then sub:add(F.dropped, true):set_generated() end
    if p.unknown_channel then sub:add_proto_expert_info(E.channel) end
    if p.request_in then sub:add(F.request_in, p.request_in):set_generated() end
    if p.response_in then sub:add(F.response_in, p.response_in):set_generated() end
    if p.pieces then
        local parts = sub:add(F.fragment_count, #p.pieces):set_generated()
        for _, piece in ipairs(p.pieces) do
            parts:add(F.fragment, piece.frame):append_text(string.format(" (%d bytes)", piece.length))
        end
    end
end

local function show_boot(tree, tvb, info, n)
    if info.boot_block then
        local block = info.boot_block
        local item = tree:add(F.boot_block, block.index)
        item:append_text(string.format(", image bytes %d to %d", block.first, block.first + block.length - 1))
        if block.complete_in and block.complete_in ~= n then
            tree:add(F.boot_in, block.complete_in):set_generated()
        end
    end
    local b = info.boot
    if not b then return end
    local btvb = #b.image > 0 and ByteArray.new(b.image, true):tvb("Boot image") or nil
    local item = btvb and tree:add(F.boot, btvb()) or tree:add(F.boot, tvb(0, 0))
    item:set_text(b.summary)
    item:add(F.boot_bytes, b.bytes):set_generated()
    item:add(F.boot_blocks, b.blocks):set_generated()
    if b.orbf then
        item:add(F.boot_magic, btvb(0, 4))
        item:add(F.boot_version, btvb(4, 1))
        item:add(F.boot_transputer, btvb(5, 1))
        item:add_le(F.boot_script, btvb(8, 4))
        local hash = item:add_le(F.boot_hash, btvb(12, 4))
        if b.hash_ok == true then hash:append_text(" [ok]") end
        if b.hash_ok == false then
            hash:append_text(" [WRONG]")
            item:add(F.boot_hash_bad, true):set_generated()
            item:add_proto_expert_info(E.hash)
        end
        if b.cut_short then item:add(F.boot_cut, true):set_generated() end
    end
end

local function info_column(info)
    local parts = {}
    local text = call_text(info)
    if text then parts[#parts + 1] = text end
    if info.boot then parts[#parts + 1] = info.boot.summary end
    if info.boot_block and not info.boot then
        parts[#parts + 1] = string.format("boot image block %d", info.boot_block.index)
    end
    for _, p in ipairs(info.packets) do
        parts[#parts + 1] = string.format("ch %d %s", p.channel, p.meaning) ..
            (p.checksum_status == 0 and " [BAD CHECKSUM]" or "")
        if p.console_line then parts[#parts + 1] = "console line " .. quote(p.console_line) end
    end
    if info.partial then
        local part = info.partial
        parts[#parts + 1] = string.format("[part of a packet on ch %d: %d of %s bytes]", part.channel, part.have,
            part.have < 4 and "at least 4" or tostring(part.wanted))
    end
    if #parts == 0 then parts[1] = call_name(info) end
    return table.concat(parts, "; ")
end

function orbex.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "ORBEX32"
    local n = pinfo.number
    local root = tree:add(orbex, tvb())
    if tvb:len() < 12 then
        root:add_proto_expert_info(E.short)
        return tvb:len()
    end
    local kind, result = tvb(0, 1):uint(), tvb(1, 1):uint()
    if not kind_names[kind] or result > 1 then
        root:add(F.kind, tvb(0, 1))
        root:add(F.result, tvb(1, 1))
        root:add_proto_expert_info(E.malformed)
        pinfo.cols.info = "not a link record"
        return tvb:len()
    end
    local info = frames[n]
    if not info then
        info = {
            kind = kind, ok = result == 1, connection = tvb(2, 2):le_uint(),
            code = tvb(4, 4):le_uint(), error = tvb(8, 4):le_uint(), length = tvb:len() - 12, packets = {},
        }
        if info.kind == KIND_CONTROL and info.code == CODE_IDENTIFY and info.length >= 1 then
            info.answer0 = tvb(12, 1):uint()
            info.answer1 = info.length >= 2 and tvb(13, 1):uint() or 0
        end
        frames[n] = info
        if not pinfo.visited then first_pass(tvb, pinfo, info) end
    end

    local direction = info.kind == KIND_READ and 1 or (info.kind == KIND_WRITE and 2 or 0)
    if direction == 1 then pinfo.cols.src, pinfo.cols.dst = "AI", "host"
    elseif direction == 2 then pinfo.cols.src, pinfo.cols.dst = "host", "AI"
    else pinfo.cols.src, pinfo.cols.dst = "host", "driver" end

    local record = root:add(orbex, tvb(0, 12), "Driver call: " .. (call_text(info) or call_name(info)))
    record:add(F.kind, tvb(0, 1))
    record:add(F.result, tvb(1, 1))
    record:add_le(F.connection, tvb(2, 2))
    record:add_le(F.code, tvb(4, 4))
    record:add_le(F.error, tvb(8, 4))
    record:add(F.call, call_name(info)):set_generated()
    record:add(F.direction, direction):set_generated()
    if info.release_end then
        record:add(F.release_end, true):set_generated()
        record:add_proto_expert_info(E.release)
    elseif not info.ok then
        record:add_proto_expert_info(E.failed, call_text(info))
    end
    if info.kind == KIND_CONTROL and info.code == CODE_IDENTIFY and info.length >= 1 then
        record:add(F.identify_byte0, tvb(12, 1))
        if info.length >= 2 then record:add(F.identify_status, tvb(13, 1)) end
    end
    if info.length > 0 then root:add(F.data, tvb(12, info.length)) end

    show_boot(root, tvb, info, n)
    for _, p in ipairs(info.packets) do
        local ptvb
        if p.pieces then
            ptvb = ByteArray.new(p.bytes, true):tvb("Reassembled packet")
        else
            ptvb = tvb(p.offset, #p.bytes):tvb()
        end
        show_packet(root, ptvb, p)
    end
    if info.partial then
        local part = root:add(F.partial, tvb(info.partial.offset, info.partial.length))
        part:append_text(string.format(" (%d of %d bytes so far)", info.partial.have, info.partial.wanted))
        if info.reassembled_in then part:add(F.reassembled_in, info.reassembled_in):set_generated() end
    elseif info.reassembled_in then
        root:add(F.reassembled_in, info.reassembled_in):set_generated()
    end
    if info.response_in then root:add(F.response_in, info.response_in):set_generated() end
    pinfo.cols.info = info_column(info)
    return tvb:len()
end

-- The link-layer type: liborbex32 and orbex-decode write DLT_USER0 (147); a
-- site that gives its captures another of the private types (editcap -T
-- user5, say) chooses it here: -o orbex.link_type:user5.
local link_types = {}
for i = 0, 15 do link_types[#link_types + 1] = { i + 1, string.format("user%d", i), i } end
orbex.prefs.link_type = Pref.enum("Link-layer type", 0,
    "The private link-layer type (DLT_USER0 to DLT_USER15) of the ORBEX32 captures", link_types, false)

local registered_type
local function register_link_type()
    local encapsulations = DissectorTable.get("wtap_encap")
    if registered_type then encapsulations:remove(wtap["USER" .. registered_type], orbex) end
    registered_type = orbex.prefs.link_type
    encapsulations:add(wtap["USER" .. registered_type], orbex)
end
register_link_type()

function orbex.prefs_changed()
    if orbex.prefs.link_type ~= registered_type then register_link_type() end
end

-- ---- A conversation per channel: tshark -z orbex,channels, and the
-- Statistics menu in Wireshark ----

local function channel_role(channel)
    if channel_roles[channel] then return channel_roles[channel] end
    if channel < CHANNEL_COUNT then return string.format("filer slot %d", channel - 4) end
    return "no such channel"
end

local function conversations_text()
    local lines = { "ORBEX32 link: one conversation per channel",
        string.format("%-7s %-16s %8s %10s %8s %10s %5s %7s %7s  %s", "Channel", "Role", "To AI", "Bytes",
            "From AI", "Bytes", "Bad", "First", "Last", "File") }
    local channels = {}
    for channel in pairs(conversations) do channels[#channels + 1] = channel end
    table.sort(channels)
    for _, channel in ipairs(channels) do
        local c = conversations[channel]
        lines[#lines + 1] = string.format("%-7d %-16s %8d %10d %8d %10d %5d %7d %7d  %s", channel,
            channel_role(channel), c.to_ai, c.bytes_to_ai, c.from_ai, c.bytes_from_ai, c.bad, c.first or 0,
            c.last or 0, c.file)
    end
    return table.concat(lines, "\n")
end

register_stat_cmd_arg("orbex,channels", function()
    local tap = Listener.new("frame", "orbex")
    function tap.draw() print(conversations_text()) end
end)

if gui_enabled() then
    register_menu("ORBEX32/Channels", function()
        local window = TextWindow.new("ORBEX32 link: channels")
        window:set(conversations_text())
    end, MENU_STAT_GENERIC)
end
