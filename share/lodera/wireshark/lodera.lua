-- Wireshark dissector for Lodera capture files (LODERA_CAPTURE=FILE).
--
-- Load it for one run:   wireshark -X lua_script:lodera.lua capture.pcapng
--                        tshark -X lua_script:lodera.lua -r capture.pcapng -V
-- or for good: copy it into Wireshark's personal plugins folder
-- (Help > About Wireshark > Folders > Personal Lua Plugins).
--
-- Every packet is one record of an exchange with an adapter's driver, link
-- type LINKTYPE_USER7 (154); its data begin with a fixed head of 28 bytes
-- (little-endian), then the device path, then the packet bytes: for a
-- request the driver's input (send and reply length, the zero byte, the
-- opcode and its parameters or a batch of sub-commands), for a reply what
-- the driver returned. docs/tracing.md describes the layout; the piece names
-- are those of `spitool capture show`.

local lodera = Proto("lodera", "Lodera adapter exchange")

local directions = { [0] = "Request", [1] = "Reply" }
local results = {
  [0] = "completed", [1] = "open failed", [2] = "event failed", [3] = "failed", [4] = "timed out",
}
local opcodes = {
  [0x0100] = "Read memory", [0x0101] = "Read memory failed", [0x0200] = "Write memory",
  [0x0300] = "Set delay", [0x0400] = "Processor state", [0x0500] = "Get delay", [0x0600] = "DFU",
  [0x0700] = "Adapter id", [0x0800] = "Firmware version", [0x0900] = "Set mode",
  [0x0E00] = "Set SPIMUL", [0x0F00] = "Set command bits", [0x4000] = "HVCMD init",
  [0x4100] = "HVCMD", [0x4101] = "HVCMD failed",
}
local selectors = { [0] = "read command bits", [1] = "write command bits" }
local modes = { [0] = "SPI", [1] = "JTAG" }

local f = {
  version = ProtoField.uint8("lodera.version", "Record version"),
  direction = ProtoField.uint8("lodera.direction", "Direction", base.DEC, directions),
  result = ProtoField.uint8("lodera.result", "Result", base.DEC, results),
  flags = ProtoField.uint8("lodera.flags", "Flags", base.HEX),
  errno_flag = ProtoField.bool("lodera.flags.errno", "System error is an errno value", 8, nil, 0x01),
  exchange = ProtoField.uint32("lodera.exchange", "Exchange number"),
  pid = ProtoField.uint32("lodera.pid", "Process id"),
  tid = ProtoField.uint32("lodera.tid", "Thread id"),
  port = ProtoField.int32("lodera.port", "Port (-1: no stream)"),
  system_error = ProtoField.uint32("lodera.system_error", "System error"),
  path_length = ProtoField.uint16("lodera.path_length", "Device path length"),
  data_length = ProtoField.uint16("lodera.data_length", "Packet length"),
  device = ProtoField.string("lodera.device", "Device path"),
  request_in = ProtoField.framenum("lodera.request_in", "Request in", base.NONE, frametype.REQUEST),
  reply_in = ProtoField.framenum("lodera.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
  duration = ProtoField.uint64("lodera.duration_ns", "Exchange time (ns)"),
  send_length = ProtoField.uint16("lodera.send_length", "Send length"),
  reply_length = ProtoField.uint16("lodera.reply_length", "Reply length"),
  zero = ProtoField.uint8("lodera.zero", "Zero byte", base.HEX),
  opcode = ProtoField.uint16("lodera.opcode", "Opcode", base.HEX, opcodes),
  piece = ProtoField.bytes("lodera.piece", "Piece"),
  filler = ProtoField.uint16("lodera.filler", "Filler", base.HEX),
  address = ProtoField.uint16("lodera.address", "Word address", base.HEX),
  count = ProtoField.uint16("lodera.count", "Word count"),
  word = ProtoField.uint16("lodera.word", "Word", base.HEX),
  selector = ProtoField.uint16("lodera.selector", "Which bits", base.HEX, selectors),
  bits = ProtoField.uint16("lodera.bits", "Command bits", base.HEX),
  delay = ProtoField.uint16("lodera.delay", "Clock delay"),
  mode = ProtoField.uint16("lodera.mode", "Mode", base.DEC, modes),
  spimul = ProtoField.uint16("lodera.spimul", "SPIMUL device"),
  first = ProtoField.uint16("lodera.hvcmd.first", "First value", base.HEX),
  second = ProtoField.uint16("lodera.hvcmd.second", "Second value", base.HEX),
  status = ProtoField.uint16("lodera.status", "Status", base.HEX, opcodes),
  state = ProtoField.uint16("lodera.xap_state", "Processor state", base.HEX),
  adapter_id = ProtoField.uint32("lodera.adapter_id", "Adapter id"),
  firmware = ProtoField.uint16("lodera.firmware", "Firmware version", base.HEX),
  answer = ProtoField.string("lodera.answer", "Answer"),
  failed = ProtoField.bool("lodera.failed", "Failed"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
lodera.fields = field_list

local failure = ProtoExpert.new("lodera.failure", "The adapter reported a failure",
                                expert.group.RESPONSE_CODE, expert.severity.WARN)
local no_reply = ProtoExpert.new("lodera.no_reply", "The exchange got no reply",
                                 expert.group.RESPONSE_CODE, expert.severity.WARN)
lodera.experts = { failure, no_reply }

-- (pid, exchange number) -> the request's frame, bytes and time; the reply's frame.
local requests = {}
local replies = {}

function lodera.init()
  requests = {}
  replies = {}
end

local function hex4(v) return string.format("0x%04X", v) end
local function words(n) return n .. (n == 1 and " word" or " words") end

-- Reading packet bytes, from a Tvb or a stored ByteArray alike.
local function reader_of_tvb(tvb, base_offset)
  return {
    size = tvb:len() - base_offset,
    u8 = function(i) return tvb(base_offset + i, 1):uint() end,
  }
end
local function reader_of_bytes(ba)
  return { size = ba:len(), u8 = function(i) return ba:get_index(i) end }
end
local function be16(r, i) return r.u8(i) * 256 + r.u8(i + 1) end
local function le16(r, i) return r.u8(i) + r.u8(i + 1) * 256 end

-- The pieces of a request: a batch of sub-commands, or one command.
local function request_pieces(r)
  local pieces = {}
  if r.size < 7 then return pieces end
  local finish = math.min(4 + le16(r, 0), r.size)
  local opcode = be16(r, 5)
  if opcode == 0x0100 or opcode == 0x0200 or opcode == 0x0F00 then
    local at = 5
    while at + 6 <= finish do
      local op, a, b = be16(r, at), be16(r, at + 2), be16(r, at + 4)
      local piece = { at = at, op = op, a = a, b = b, size = 6, batch = true }
      if op == 0x0100 then
        piece.summary = "Read memory " .. hex4(a) .. ", " .. words(b)
      elseif op == 0x0200 then
        piece.summary = "Write memory " .. hex4(a) .. ", " .. words(b)
        piece.size = math.min(6 + 2 * b, finish - at)
      elseif op == 0x0F00 then
        piece.summary = (a ~= 0 and "Set write command bits " or "Set read command bits ") .. hex4(b)
      else
        piece.summary = "Unknown sub-command " .. hex4(op)
        pieces[#pieces + 1] = piece
        return pieces
      end
      pieces[#pieces + 1] = piece
      at = at + piece.size
      if at + 2 <= finish then piece.filler = at end
      at = at + 2
    end
    return pieces
  end
  local function param(k) local at = 7 + 2 * k; return at + 2 <= finish and be16(r, at) or 0 end
  local piece = { at = 5, op = opcode, size = finish - 5, a = param(0), b = param(1) }
  if opcode == 0x0300 then piece.summary = "Set delay " .. param(0)
  elseif opcode == 0x0400 then piece.summary = "Processor state"
  elseif opcode == 0x0500 then piece.summary = "Get delay"
  elseif opcode == 0x0600 then piece.summary = "DFU"
  elseif opcode == 0x0700 then piece.summary = "Adapter id"
  elseif opcode == 0x0800 then piece.summary = "Firmware version"
  elseif opcode == 0x0900 then
    piece.summary = "Set mode " .. param(0) .. (modes[param(0)] and (" (" .. modes[param(0)] .. ")") or "")
  elseif opcode == 0x0E00 then piece.summary = "Set SPIMUL " .. param(0)
  elseif opcode == 0x4000 then piece.summary = "HVCMD init " .. hex4(param(0)) .. " " .. hex4(param(1))
  elseif opcode == 0x4100 then piece.summary = "HVCMD " .. words(param(0))
  else piece.summary = "Unknown command " .. hex4(opcode) end
  pieces[1] = piece
  return pieces
end

local function add_words(tree, tvb, at, n, limit)
  for i = 0, n - 1 do
    if at + 2 * i + 2 > limit then break end
    tree:add(f.word, tvb(at + 2 * i, 2))
  end
end

local function dissect_request(tvb, tree, packet, pieces)
  local r = reader_of_tvb(tvb, packet)
  if r.size < 4 then return end
  tree:add_le(f.send_length, tvb(packet, 2))
  tree:add_le(f.reply_length, tvb(packet + 2, 2))
  if r.size >= 5 then tree:add(f.zero, tvb(packet + 4, 1)) end
  local limit = tvb:len()
  for _, p in ipairs(pieces) do
    local length = math.max(math.min(p.size, limit - packet - p.at), 0)
    local item = tree:add(f.piece, tvb(packet + p.at, length)):set_text(p.summary)
    item:add(f.opcode, tvb(packet + p.at, 2))
    local at = packet + p.at + 2
    if p.op == 0x0100 or p.op == 0x0200 then
      item:add(f.address, tvb(at, 2))
      item:add(f.count, tvb(at + 2, 2))
      if p.op == 0x0200 then add_words(item, tvb, at + 4, p.b, limit) end
    elseif p.op == 0x0F00 then
      item:add(f.selector, tvb(at, 2))
      item:add(f.bits, tvb(at + 2, 2))
    elseif p.op == 0x0300 and at + 2 <= limit then item:add(f.delay, tvb(at, 2))
    elseif p.op == 0x0900 and at + 2 <= limit then item:add(f.mode, tvb(at, 2))
    elseif p.op == 0x0E00 and at + 2 <= limit then item:add(f.spimul, tvb(at, 2))
    elseif p.op == 0x4000 and at + 4 <= limit then
      item:add(f.first, tvb(at, 2))
      item:add(f.second, tvb(at + 2, 2))
    elseif p.op == 0x4100 and at + 2 <= limit then
      item:add(f.count, tvb(at, 2))
      add_words(item, tvb, at + 2, p.a, limit)
    end
    if p.filler then tree:add(f.filler, tvb(packet + p.filler, 2)) end
  end
end

-- The answer to each piece, from the reply bytes; what the request asked
-- for tells how to read them. Returns whether any piece failed and the
-- first answer, for the Info column.
local function dissect_reply(tvb, tree, packet, pieces)
  local limit = tvb:len()
  local size = limit - packet
  local any_failed, first = false, nil
  local function answer(item, text, failed)
    item:add(f.answer, text)
    if failed then
      item:add(f.failed, true)
      item:add_proto_expert_info(failure, text)
      any_failed = true
    end
    first = first or text
  end
  local at = packet
  for _, p in ipairs(pieces) do
    if p.batch then
      if p.op == 0x0100 then
        local wanted = 6 + 2 * p.b
        local length = math.max(math.min(wanted, limit - at), 0)
        local item = tree:add(f.piece, tvb(at, length)):set_text(p.summary)
        if limit - at < wanted then
          answer(item, "reply cut short (" .. math.max(limit - at, 0) .. " of " .. wanted .. " bytes)", true)
        else
          local status = tvb(at, 2):uint()
          item:add(f.status, tvb(at, 2))
          item:add(f.address, tvb(at + 2, 2))
          item:add(f.count, tvb(at + 4, 2))
          add_words(item, tvb, at + 6, p.b, limit)
          if status == 0x0100 then answer(item, "ok", false)
          else answer(item, "failed (status " .. hex4(status) .. ")", true) end
        end
        at = at + wanted
      end
    elseif size > 0 then
      local item = tree:add(f.piece, tvb(packet, size)):set_text(p.summary)
      local wanted = ({ [0x0400] = 4, [0x0500] = 4, [0x0700] = 6, [0x0800] = 4 })[p.op] or 2
      if p.op == 0x4100 then wanted = 4 + 2 * p.a end
      if size < wanted then
        answer(item, "reply cut short (" .. size .. " of " .. wanted .. " bytes)", true)
      else
        local code = tvb(packet, 2):uint()
        item:add(f.status, tvb(packet, 2))
        if p.op == 0x0400 then
          item:add(f.state, tvb(packet + 2, 2))
          if code ~= 0x0400 then answer(item, "failed (echo " .. hex4(code) .. ")", true)
          elseif tvb(packet + 2, 2):uint() == 0 then answer(item, "running", false)
          else answer(item, "stopped", false) end
        elseif p.op == 0x4100 then
          add_words(item, tvb, packet + 4, p.a, limit)
          if code == 0x4101 then answer(item, "failed (status 0x4101)", true)
          else answer(item, "ok", false) end
        elseif code % 256 == 1 then
          answer(item, "failed (" .. hex4(code) .. ")", true)
        elseif p.op == 0x0700 then
          item:add(f.adapter_id, tvb(packet + 2, 4))
          local id = tvb(packet + 2, 4):uint()
          answer(item, string.format("id %d (0x%08X)", id, id), false)
        elseif p.op == 0x0500 then
          item:add(f.delay, tvb(packet + 2, 2))
          answer(item, "delay " .. tvb(packet + 2, 2):uint(), false)
        elseif p.op == 0x0800 then
          item:add(f.firmware, tvb(packet + 2, 2))
          answer(item, "version " .. hex4(tvb(packet + 2, 2):uint()), false)
        else
          answer(item, "ok", false)
        end
      end
    end
  end
  return any_failed, first
end

function lodera.dissector(tvb, pinfo, tree)
  if tvb:len() < 28 then return 0 end
  pinfo.cols.protocol = "LODERA"
  local root = tree:add(lodera, tvb())
  local is_reply = tvb(1, 1):uint() == 1
  local result = tvb(2, 1):uint()
  local number = tvb(4, 4):le_uint()
  local pid = tvb(8, 4):le_uint()
  local path_length = tvb(24, 2):le_uint()
  local data_length = tvb(26, 2):le_uint()
  local packet = 28 + path_length
  root:add(f.version, tvb(0, 1))
  root:add(f.direction, tvb(1, 1))
  root:add(f.result, tvb(2, 1))
  local flags = root:add(f.flags, tvb(3, 1))
  flags:add(f.errno_flag, tvb(3, 1))
  root:add_le(f.exchange, tvb(4, 4))
  root:add_le(f.pid, tvb(8, 4))
  root:add_le(f.tid, tvb(12, 4))
  root:add_le(f.port, tvb(16, 4))
  root:add_le(f.system_error, tvb(20, 4))
  root:add_le(f.path_length, tvb(24, 2))
  root:add_le(f.data_length, tvb(26, 2))
  if path_length > 0 and packet <= tvb:len() then root:add(f.device, tvb(28, path_length)) end
  if packet + data_length > tvb:len() then return tvb:len() end

  local key = pid .. ":" .. number
  local info
  if not is_reply then
    if not pinfo.visited then
      requests[key] = {
        frame = pinfo.number,
        bytes = data_length > 0 and tvb(packet, data_length):bytes() or ByteArray.new(),
        time = pinfo.abs_ts,
      }
    end
    local pieces = request_pieces(reader_of_tvb(tvb, packet))
    if replies[key] then root:add(f.reply_in, replies[key]):set_generated() end
    dissect_request(tvb, root, packet, pieces)
    local names = {}
    for _, p in ipairs(pieces) do names[#names + 1] = p.summary end
    info = "Request " .. key .. ": " .. table.concat(names, "; ")
  else
    if not pinfo.visited then replies[key] = pinfo.number end
    local request = requests[key]
    local pieces = {}
    if request then
      root:add(f.request_in, request.frame):set_generated()
      local ns = math.floor((pinfo.abs_ts - request.time) * 1e9 + 0.5)
      if ns >= 0 then root:add(f.duration, UInt64.new(ns)):set_generated() end
      pieces = request_pieces(reader_of_bytes(request.bytes))
    end
    if result ~= 0 then
      root:add_proto_expert_info(no_reply, "No reply: " .. (results[result] or "unknown result"))
      info = "Reply " .. key .. ": no reply: " .. (results[result] or "unknown result")
    else
      local failed, first = dissect_reply(tvb, root, packet, pieces)
      info = "Reply " .. key .. ": " .. (failed and "FAILED" or (first or "no answer bytes"))
    end
  end
  pinfo.cols.info = info
  return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER7, lodera)
