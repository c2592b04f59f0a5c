import sigrokdecode as srd

'''
OUTPUT_PYTHON format:

Packet:
[<ptype>, <pdata>]

<ptype>, <pdata>:
 - 'BUS FREE', None
 - 'RESET', None (RST released after a bus reset)
 - 'ARBITRATION', [<winner ID>, <IDs that arbitrated>]
 - 'SELECTION', [<initiator ID>, <target ID>, <ATN asserted>]
 - 'RESELECTION', [<target ID>, <initiator ID>]
 - 'SELECTION TIME-OUT' or 'SELECTION CUT OFF' (by RST), [<selecting ID>, <selected ID>]
 - 'PHASE', <phase name> (at the end of the phase)
 - 'BYTE', [<phase name>, <value>]
 - 'COMMAND', <the CDB's bytes>
 - 'MESSAGE', ['OUT' or 'IN', <the message's bytes>]
 - 'STATUS', <the status byte>
 - 'DATA', ['OUT' or 'IN', <the phase's bytes>]

An ID is None where the capture does not show it (no arbitration seen).
'''

# ---------------------------------------------------------------------------------------------------
# The lines

BSY, SEL, RST, ATN, MSG, CD, IO, REQ, ACK = range(9)
DB0 = 9
DBP = 17  # the first optional channel comes after the required ones

channels = (
    {'id': 'bsy', 'name': 'BSY', 'desc': 'Busy'},
    {'id': 'sel', 'name': 'SEL', 'desc': 'Select'},
    {'id': 'rst', 'name': 'RST', 'desc': 'Reset'},
    {'id': 'atn', 'name': 'ATN', 'desc': 'Attention'},
    {'id': 'msg', 'name': 'MSG', 'desc': 'Message'},
    # C/D and I/O without the slash, as waveform files name them (PulseView assigns a file's
    # channels to a decoder's by name).
    {'id': 'cd', 'name': 'CD', 'desc': 'C/D: control (asserted) or data'},
    {'id': 'io', 'name': 'IO', 'desc': 'I/O: in to the initiator (asserted) or out'},
    {'id': 'req', 'name': 'REQ', 'desc': 'Request (target)'},
    {'id': 'ack', 'name': 'ACK', 'desc': 'Acknowledge (initiator)'},
) + tuple({'id': 'db%d' % b, 'name': 'DB%d' % b, 'desc': 'Data bus bit %d' % b} for b in range(8))

optional_channels = (
    {'id': 'dbp', 'name': 'DBP', 'desc': 'Data bus parity (odd)'},
)

options = (
    {'id': 'polarity', 'desc': 'Line polarity (a cable is active low)',
        'default': 'active-low', 'values': ('active-low', 'active-high')},
)

# ---------------------------------------------------------------------------------------------------
# Annotation classes and rows

annotations = (
    # Bus phases
    ('bus-free', 'Bus free'),
    ('arbitration', 'Arbitration'),
    ('selection', 'Selection'),
    ('reselection', 'Reselection'),
    ('reset', 'Bus reset'),
    ('data-out', 'DATA OUT phase'),
    ('data-in', 'DATA IN phase'),
    ('command', 'COMMAND phase'),
    ('status', 'STATUS phase'),
    ('message-out', 'MESSAGE OUT phase'),
    ('message-in', 'MESSAGE IN phase'),
    ('reserved-phase', 'Reserved phase'),
    # Bytes, one per REQ/ACK handshake
    ('data-out-byte', 'DATA OUT byte'),
    ('data-in-byte', 'DATA IN byte'),
    ('command-byte', 'COMMAND byte'),
    ('status-byte', 'STATUS byte'),
    ('message-out-byte', 'MESSAGE OUT byte'),
    ('message-in-byte', 'MESSAGE IN byte'),
    ('reserved-byte', 'Byte of a reserved phase'),
    # Decoded items
    ('identify', 'IDENTIFY message'),
    ('extended-message', 'Extended message'),
    ('message', 'Other message'),
    ('cdb', 'Command descriptor block'),
    ('status-byte-name', 'Status'),
    ('data-count', 'Data count'),
    # What breaks the bus rules
    ('warning', 'Warning'),
)

ann = {name: index for index, (name, _) in enumerate(annotations)}

annotation_rows = (
    ('phases', 'Bus phases', tuple(ann[n] for n in (
        'bus-free', 'arbitration', 'selection', 'reselection', 'reset', 'data-out', 'data-in',
        'command', 'status', 'message-out', 'message-in', 'reserved-phase'))),
    ('bytes', 'Bytes', tuple(ann[n] for n in (
        'data-out-byte', 'data-in-byte', 'command-byte', 'status-byte', 'message-out-byte',
        'message-in-byte', 'reserved-byte'))),
    ('items', 'Commands, messages, status', tuple(ann[n] for n in (
        'identify', 'extended-message', 'message', 'cdb', 'status-byte-name', 'data-count'))),
    ('warnings', 'Warnings', (ann['warning'],)),
)

# The information phases by their lines, (MSG, C/D, I/O) as bits 2-0: name, short name, the
# phase's class and its bytes' class. I/O asserted: the target sends.
PHASES = {
    0b000: ('DATA OUT', 'DO', 'data-out', 'data-out-byte'),
    0b001: ('DATA IN', 'DI', 'data-in', 'data-in-byte'),
    0b010: ('COMMAND', 'CMD', 'command', 'command-byte'),
    0b011: ('STATUS', 'ST', 'status', 'status-byte'),
    0b100: ('reserved phase (MSG)', 'R', 'reserved-phase', 'reserved-byte'),
    0b101: ('reserved phase (MSG, I/O)', 'R', 'reserved-phase', 'reserved-byte'),
    0b110: ('MESSAGE OUT', 'MO', 'message-out', 'message-out-byte'),
    0b111: ('MESSAGE IN', 'MI', 'message-in', 'message-in-byte'),
}
DATA_OUT, DATA_IN, COMMAND, STATUS, MESSAGE_OUT, MESSAGE_IN = 0b000, 0b001, 0b010, 0b011, 0b110, 0b111


def is_in_phase(phase):
    return phase & 0b001 != 0


def is_data_phase(phase):
    return phase in (DATA_OUT, DATA_IN)


# ---------------------------------------------------------------------------------------------------
# SCSI-2 codes

# Operation codes of the direct-access command set.
OPCODES = {
    0x00: 'TEST UNIT READY', 0x01: 'REZERO UNIT', 0x03: 'REQUEST SENSE', 0x04: 'FORMAT UNIT',
    0x07: 'REASSIGN BLOCKS', 0x08: 'READ (6)', 0x0A: 'WRITE (6)', 0x0B: 'SEEK (6)',
    0x12: 'INQUIRY', 0x15: 'MODE SELECT (6)', 0x16: 'RESERVE', 0x17: 'RELEASE', 0x18: 'COPY',
    0x1A: 'MODE SENSE (6)', 0x1B: 'START STOP UNIT', 0x1C: 'RECEIVE DIAGNOSTIC RESULTS',
    0x1D: 'SEND DIAGNOSTIC', 0x1E: 'PREVENT ALLOW MEDIUM REMOVAL', 0x25: 'READ CAPACITY',
    0x28: 'READ (10)', 0x2A: 'WRITE (10)', 0x2B: 'SEEK (10)', 0x2E: 'WRITE AND VERIFY',
    0x2F: 'VERIFY (10)', 0x30: 'SEARCH DATA HIGH', 0x31: 'SEARCH DATA EQUAL',
    0x32: 'SEARCH DATA LOW', 0x33: 'SET LIMITS', 0x34: 'PRE-FETCH', 0x35: 'SYNCHRONIZE CACHE',
    0x36: 'LOCK UNLOCK CACHE', 0x37: 'READ DEFECT DATA', 0x39: 'COMPARE', 0x3A: 'COPY AND VERIFY',
    0x3B: 'WRITE BUFFER', 0x3C: 'READ BUFFER', 0x3E: 'READ LONG', 0x3F: 'WRITE LONG',
    0x40: 'CHANGE DEFINITION', 0x41: 'WRITE SAME', 0x4C: 'LOG SELECT', 0x4D: 'LOG SENSE',
    0x55: 'MODE SELECT (10)', 0x5A: 'MODE SENSE (10)', 0xA8: 'READ (12)', 0xAA: 'WRITE (12)',
}

# CDB length by group code (opcode bits 7-5); the reserved groups 3 and 4 and the vendor-specific
# groups 6 and 7 have no length of their own: their CDB is what the COMMAND phase carries.
CDB_LENGTH = {0: 6, 1: 10, 2: 10, 5: 12}

# Status byte codes (bits 6-1), with the names the bench's listing gives them (the SCSI library's, in
# capitals), so that a capture decoded here and the bench's listing of it name a status alike.
STATUS_CODES = {
    0x00: 'GOOD', 0x02: 'CHECK CONDITION', 0x04: 'CONDITION MET', 0x08: 'BUSY',
    0x10: 'INTERMEDIATE (OBSOLETE)', 0x14: 'INTERMEDIATE-CONDITION MET (OBSOLETE)',
    0x18: 'RESERVATION CONFLICT', 0x22: 'COMMAND TERMINATED (OBSOLETE)', 0x28: 'TASK SET FULL',
    0x30: 'ACA ACTIVE', 0x40: 'TASK ABORTED',
}

# One-byte messages, and the two-byte ones (20h-2Fh) with their second byte.
MESSAGES = {
    0x00: 'COMMAND COMPLETE', 0x02: 'SAVE DATA POINTERS', 0x03: 'RESTORE POINTERS',
    0x04: 'DISCONNECT', 0x05: 'INITIATOR DETECTED ERROR', 0x06: 'ABORT', 0x07: 'MESSAGE REJECT',
    0x08: 'NO OPERATION', 0x09: 'MESSAGE PARITY ERROR', 0x0A: 'LINKED COMMAND COMPLETE',
    0x0B: 'LINKED COMMAND COMPLETE (WITH FLAG)', 0x0C: 'BUS DEVICE RESET', 0x0D: 'ABORT TAG',
    0x0E: 'CLEAR QUEUE', 0x0F: 'INITIATE RECOVERY', 0x10: 'RELEASE RECOVERY',
    0x11: 'TERMINATE I/O PROCESS',
}
TWO_BYTE_MESSAGES = {
    0x20: 'SIMPLE QUEUE TAG', 0x21: 'HEAD OF QUEUE TAG', 0x22: 'ORDERED QUEUE TAG',
    0x23: 'IGNORE WIDE RESIDUE',
}
EXTENDED_MESSAGE = 0x01
MESSAGE_REJECT = 0x07
BUS_DEVICE_RESET = 0x0C
# Extended message codes with the length each takes.
EXT_MODIFY_DATA_POINTER, EXT_SDTR, EXT_IDENTIFY, EXT_WDTR = 0x00, 0x01, 0x02, 0x03
EXTENDED_MESSAGES = {
    EXT_MODIFY_DATA_POINTER: ('MODIFY DATA POINTER', 'MDP', 5),
    EXT_SDTR: ('SDTR', 'SDTR', 3),
    EXT_IDENTIFY: ('EXTENDED IDENTIFY', 'EXT IDENTIFY', 2),
    EXT_WDTR: ('WDTR', 'WDTR', 2),
}


def hex_bytes(values):
    return ' '.join('%02X' % v for v in values)


def ids_text(mask):
    return ' '.join(str(i) for i in range(7, -1, -1) if mask & (1 << i))


def be(values):
    n = 0
    for v in values:
        n = n << 8 | v
    return n


def plural(n, word):
    return '%d %s%s' % (n, word, '' if n == 1 else 's')


def cdb_length(opcode):
    return CDB_LENGTH.get(opcode >> 5)


def message_length(m):
    '''The length of the message that starts m, or None while its bytes do not tell it yet.'''
    if m[0] == EXTENDED_MESSAGE:
        return None if len(m) < 2 else 2 + (m[1] or 256)
    return 2 if 0x20 <= m[0] <= 0x2F else 1


def decode_cdb(cdb):
    '''The CDB's name and its fields, and its name alone.'''
    op = cdb[0]
    group = op >> 5
    if op in OPCODES:
        name = OPCODES[op]
    elif group in (3, 4):
        name = 'reserved group %d opcode %02Xh' % (group, op)
    elif group >= 6:
        name = 'vendor-specific opcode %02Xh' % op
    else:
        name = 'opcode %02Xh' % op
    n = len(cdb)
    fields = []
    if op in (0x08, 0x0A) and n >= 6:
        fields.append('LBA %d, %s' % ((cdb[1] & 0x1F) << 16 | be(cdb[2:4]), plural(cdb[4] or 256, 'block')))
    elif op == 0x0B and n >= 6:
        fields.append('LBA %d' % ((cdb[1] & 0x1F) << 16 | be(cdb[2:4])))
    elif op in (0x28, 0x2A, 0x2E, 0x2F) and n >= 10:
        fields.append('LBA %d, %s' % (be(cdb[2:6]), plural(be(cdb[7:9]), 'block')))
    elif op in (0xA8, 0xAA) and n >= 12:
        fields.append('LBA %d, %s' % (be(cdb[2:6]), plural(be(cdb[6:10]), 'block')))
    elif op in (0x2B, 0x34) and n >= 10:
        fields.append('LBA %d' % be(cdb[2:6]))
    elif op in (0x03, 0x12, 0x1A) and n >= 6:
        fields.append('allocation length %d' % cdb[4])
        if op == 0x12 and cdb[1] & 0x01:
            fields.append('EVPD page %02Xh' % cdb[2])
        if op == 0x1A:
            fields.append('page %02Xh' % (cdb[2] & 0x3F))
    elif op == 0x15 and n >= 6:
        fields.append('parameter list length %d' % cdb[4])
    elif op == 0x5A and n >= 10:
        fields.append('allocation length %d, page %02Xh' % (be(cdb[7:9]), cdb[2] & 0x3F))
    elif op == 0x55 and n >= 10:
        fields.append('parameter list length %d' % be(cdb[7:9]))
    elif op == 0x1B and n >= 6:
        fields.append(('load' if cdb[4] & 0x01 else 'eject') if cdb[4] & 0x02
                      else ('start' if cdb[4] & 0x01 else 'stop'))
    if group in (1, 2, 5) and n >= 2 and op in (0x28, 0x2A, 0x2E, 0x2F, 0xA8, 0xAA):
        fields += [flag for bit, flag in ((0x10, 'DPO'), (0x08, 'FUA'), (0x01, 'RelAdr'))
                   if cdb[1] & bit]
    length = cdb_length(op)
    if length and n >= length:
        control = cdb[length - 1]
        if control & 0x01:
            fields.append('link')
        if control & 0x02:
            fields.append('flag')
    if group <= 2 and n >= 2 and cdb[1] >> 5:
        fields.append('LUN %d in the CDB' % (cdb[1] >> 5))
    if length and n != length:
        fields.append('%s of %d' % (plural(n, 'byte'), length))
    return (name + ' ' + ', '.join(fields) if fields else name), name


def decode_message(m):
    '''The message's class, its text and its short name.'''
    code = m[0]
    if code & 0x80:
        text = 'IDENTIFY LUN %d' % (code & 0x07)
        if code & 0x40:
            text += ', may disconnect'
        if code & 0x20:
            text += ', target routine'
        return 'identify', text, 'IDENTIFY'
    if code == EXTENDED_MESSAGE:
        if len(m) < 3:
            return 'extended-message', 'extended message, %s' % plural(len(m), 'byte'), 'EXT'
        ext = m[2]
        args = m[3:]
        name, short, length = EXTENDED_MESSAGES.get(ext, ('extended message %02Xh' % ext, 'EXT', None))
        if length is not None and m[1] != length:
            return 'extended-message', '%s of length %d (%d expected)' % (name, m[1], length), short
        if ext == EXT_SDTR:
            period, offset = args[0] * 4, args[1]
            return ('extended-message', 'SDTR period %d ns, offset %d%s' % (
                period, offset, ' (asynchronous)' if offset == 0 else ''), 'SDTR')
        if ext == EXT_WDTR:
            if args[0] > 2:
                return 'extended-message', 'WDTR width exponent %02Xh (reserved)' % args[0], 'WDTR'
            return 'extended-message', 'WDTR %d-bit transfers' % (8 << args[0]), 'WDTR'
        if ext == EXT_MODIFY_DATA_POINTER:
            arg = be(args)
            return 'extended-message', '%s by %d' % (name, arg - (1 << 32) if arg >> 31 else arg), short
        if ext == EXT_IDENTIFY:
            return 'extended-message', '%s %02Xh' % (name, args[0]), short
        return 'extended-message', '%s, %s' % (name, plural(len(m), 'byte')), short
    if code in TWO_BYTE_MESSAGES:
        return 'message', '%s %02Xh' % (TWO_BYTE_MESSAGES[code], m[1]), TWO_BYTE_MESSAGES[code]
    if code in MESSAGES:
        return 'message', MESSAGES[code], MESSAGES[code]
    if 0x20 <= code <= 0x2F:
        return 'message', 'reserved two-byte message %02Xh %02Xh' % (code, m[1]), '%02Xh' % code
    return 'message', 'unknown message %02Xh' % code, '%02Xh' % code


def status_name(status):
    return STATUS_CODES.get(status & 0x7E, 'reserved status')


# ---------------------------------------------------------------------------------------------------
# The decoder

# SCSI-2 timing: a target holds the phase lines this long before it asserts REQ.
BUS_SETTLE_DELAY_NS = 400

# Bus states between the information phases.
FREE, ARBITRATION, SELECTION, CONNECTED, RESET = range(5)


class Handshake:
    '''One byte's REQ/ACK handshake: REQ's leading edge, the byte (once sampled), ACK's edges.'''
    __slots__ = ('ss', 'value', 'es')

    def __init__(self, ss, value):
        self.ss, self.value, self.es = ss, value, None


class Decoder(srd.Decoder):
    api_version = 3
    id = 'scsi'
    name = 'SCSI'
    longname = 'Small Computer System Interface (parallel SCSI-2)'
    desc = 'Parallel SCSI bus: phases, REQ/ACK bytes, messages, commands, status.'
    license = 'mit'
    inputs = ['logic']
    outputs = ['scsi']
    tags = ['PC']
    channels = channels
    optional_channels = optional_channels
    options = options
    annotations = annotations
    annotation_rows = annotation_rows

    def __init__(self):
        self.reset()

    def reset(self):
        self.steps = {FREE: self.step_free, ARBITRATION: self.step_arbitration,
                      SELECTION: self.step_selection, CONNECTED: self.step_connected,
                      RESET: self.step_reset}
        self.samplerate = None
        self.state = None
        self.ss_state = 0
        self.lines = self.prev = None
        self.db = 0
        self.dbp = None
        # Arbitration and selection.
        self.arbitrating = 0
        self.winner = None
        self.sel_ids = 0
        self.sel_atn = self.sel_io = False
        self.sel_bsy_released = self.sel_answered = False
        # The nexus connected now (initiator, target), and the agreed synchronous offset of each pair:
        # unknown until the bus shows it (a capture may start after a negotiation), 0 after a reset.
        self.nexus = (None, None)
        self.offsets = {}
        self.offset_after_reset = None
        self.last_message = None  # (phase, bytes) of the last whole message
        self.phase = None

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)
        self.out_python = self.register(srd.OUTPUT_PYTHON)

    # -- output --------------------------------------------------------------------------------------

    def put_ann(self, ss, es, cls, texts):
        self.put(ss, es, self.out_ann, [ann[cls], texts])

    def put_py(self, ss, es, data):
        self.put(ss, es, self.out_python, data)

    def warn(self, ss, text):
        self.put_ann(ss, self.samplenum, 'warning', [text])

    def warn_once(self, rule, ss, text):
        '''A handshake rule broken in a phase is told at its first break: a transfer that breaks it
        for every byte would otherwise bury the rest.'''
        if rule not in self.warned:
            self.warned.add(rule)
            self.warn(ss, text)

    # -- the lines -----------------------------------------------------------------------------------

    def decode(self):
        active_high = self.options['polarity'] == 'active-high'
        asserted = 1 if active_high else 0
        control = [{ch: 'e'} for ch in range(BSY, ACK + 1)]
        # While devices arbitrate, their IDs come and go on DB without a control line moving.
        arbitration = control + [{ch: 'e'} for ch in range(DB0, DB0 + 8)]
        pins = self.wait([{BSY: 'l'}, {BSY: 'h'}])  # the first sample, whatever it shows
        while True:
            self.lines = [pins[ch] == asserted for ch in range(ACK + 1)]
            self.db = sum(1 << b for b in range(8) if pins[DB0 + b] == asserted)
            # An optional channel left unassigned reads 0xff. (Asking has_channel() instead costs
            # this libsigrokdecode a reference to True or False at every call, and sigrok-cli then
            # aborts as its Python runtime shuts down.)
            self.dbp = None if pins[DBP] not in (0, 1) else pins[DBP] == asserted
            self.sample()
            self.prev = self.lines
            pins = self.wait(arbitration if self.state == ARBITRATION else control)

    def rose(self, ch):
        return self.lines[ch] and not self.prev[ch]

    def fell(self, ch):
        return self.prev[ch] and not self.lines[ch]

    def sample(self):
        if self.state is None:
            self.prev = self.lines
            self.first_sample()
            return
        if self.lines[RST] and self.state != RESET:
            self.leave_state()
            self.enter(RESET)
        # A state that ends at this sample hands the same sample to the next one (several lines
        # may change at one sample: the answer to a selection, a phase change with its first byte).
        for _ in range(5):
            if not self.steps[self.state]():
                break

    def first_sample(self):
        if self.lines[RST]:
            self.enter(RESET)
        elif self.lines[SEL]:
            self.enter_selection(None)
        elif self.lines[BSY]:
            # The capture starts inside a connection: who is connected is not known.
            self.enter_connected()
        else:
            self.enter(FREE)

    def enter(self, state):
        self.state = state
        self.ss_state = self.samplenum

    def leave_state(self):
        '''RST cuts off whatever the bus was doing.'''
        if self.state == FREE:
            self.end_bus_free()
        elif self.state == ARBITRATION:
            self.put_ann(self.ss_state, self.samplenum, 'arbitration',
                         ['ARBITRATION cut off (IDs arbitrating: %s)' % ids_text(self.arbitrating), 'ARB'])
        elif self.state == SELECTION:
            self.put_selection(answered=False, why='cut off by RST')
        elif self.state == CONNECTED:
            self.end_phase()

    # -- bus free, arbitration, selection ------------------------------------------------------------

    def end_bus_free(self):
        if self.samplenum > self.ss_state:
            self.put_ann(self.ss_state, self.samplenum, 'bus-free', ['BUS FREE', 'FREE', 'F'])
            self.put_py(self.ss_state, self.samplenum, ['BUS FREE', None])

    def step_free(self):
        if self.lines[BSY]:
            self.end_bus_free()
            self.enter(ARBITRATION)
            self.arbitrating = 0
            return True
        if self.lines[SEL]:
            # Selection without arbitration (a single-initiator bus).
            self.end_bus_free()
            self.enter_selection(None)
            return True
        return False

    def step_arbitration(self):
        self.arbitrating |= self.db
        if self.lines[SEL]:
            # The highest ID arbitrating wins and asserts SEL.
            winner = max((i for i in range(8) if self.arbitrating & (1 << i)), default=None)
            ids = ids_text(self.arbitrating)
            if winner is None:
                self.put_ann(self.ss_state, self.samplenum, 'arbitration',
                             ['ARBITRATION without an ID on the bus', 'ARB'])
            else:
                self.put_ann(self.ss_state, self.samplenum, 'arbitration',
                             ['ARBITRATION won by ID %d (IDs arbitrating: %s)' % (winner, ids),
                              'ARBITRATION ID %d' % winner, 'ARB'])
            self.put_py(self.ss_state, self.samplenum,
                        ['ARBITRATION', [winner, [i for i in range(8) if self.arbitrating & (1 << i)]]])
            self.enter_selection(winner)
            return True
        if not self.lines[BSY]:
            self.put_ann(self.ss_state, self.samplenum, 'arbitration',
                         ['ARBITRATION given up (IDs arbitrating: %s)' % ids_text(self.arbitrating), 'ARB'])
            self.enter(FREE)
            return True
        return False

    def enter_selection(self, winner):
        self.enter(SELECTION)
        self.winner = winner
        self.sel_ids = 0
        self.sel_atn = self.sel_io = False
        self.sel_bsy_released = self.sel_answered = False

    def step_selection(self):
        if not self.sel_answered:
            if not self.lines[BSY] and self.lines[SEL]:
                # The selecting device has let go of BSY: the IDs, ATN and I/O on the bus now are the
                # selection's.
                self.sel_bsy_released = True
                self.sel_ids = self.db
                self.sel_atn = self.lines[ATN]
                self.sel_io = self.lines[IO]
            elif self.lines[BSY] and self.sel_bsy_released:
                self.sel_answered = True
        if self.lines[SEL]:
            return False
        if self.sel_answered or (self.lines[BSY] and not self.sel_bsy_released):
            self.put_selection(answered=True)
            self.enter_connected()
        else:
            self.put_selection(answered=False, why='no answer (selection time-out)')
            self.enter(FREE)
        return True

    def selection_ids(self):
        '''The selecting and the selected ID (either None where the bus does not show it).'''
        ids = [i for i in range(8) if self.sel_ids & (1 << i)]
        selector = self.winner
        others = [i for i in ids if i != selector]
        if selector is None and len(ids) == 2:
            return None, None
        return selector, (others[0] if len(others) == 1 else None)

    def put_selection(self, answered, why=None):
        selector, selected = self.selection_ids()
        reselection = self.sel_io
        if selector is None and selected is None and self.sel_ids:
            of = 'of IDs %s' % ids_text(self.sel_ids)
        else:
            of = 'of ID %s' % ('?' if selected is None else selected)
        what = 'RESELECTION' if reselection else 'SELECTION'
        atn = ', ATN' if self.sel_atn and not reselection else ''
        by = '' if selector is None else ' by ID %d' % selector
        cls = 'reselection' if reselection else 'selection'
        if answered:
            self.put_ann(self.ss_state, self.samplenum, cls,
                         ['%s %s%s%s' % (what, of, by, atn), '%s %s%s' % (what, of, atn),
                          'RESEL' if reselection else 'SEL'])
            if reselection:
                self.nexus = (selected, selector)
                self.put_py(self.ss_state, self.samplenum, ['RESELECTION', [selector, selected]])
            else:
                self.nexus = (selector, selected)
                self.put_py(self.ss_state, self.samplenum, ['SELECTION', [selector, selected, self.sel_atn]])
        else:
            self.put_ann(self.ss_state, self.samplenum, cls,
                         ['%s %s%s%s: %s' % (what, of, by, atn, why), '%s: %s' % (what, why), what])
            ptype = 'SELECTION CUT OFF' if self.lines[RST] else 'SELECTION TIME-OUT'
            self.put_py(self.ss_state, self.samplenum, [ptype, [selector, selected]])

    # -- the information phases ----------------------------------------------------------------------

    def enter_connected(self):
        self.enter(CONNECTED)
        self.phase = None
        self.start_phase()

    def phase_lines(self):
        return self.lines[MSG] << 2 | self.lines[CD] << 1 | self.lines[IO]

    def start_phase(self):
        self.phase = self.phase_lines()
        self.ss_phase = self.samplenum
        self.handshakes = []  # one per REQ (or per ACK that came without one)
        self.acks = 0         # leading edges of ACK
        self.done = 0         # handshakes whose ACK has gone again
        self.warned = set()   # the handshake rules broken in this phase: each is told once
        self.pending = []     # bytes of the message or CDB being assembled: (ss, es, value)
        self.data = []        # the data phase's bytes
        self.ss_data = None
        if self.phase in (0b100, 0b101):
            self.warn(self.samplenum, 'reserved phase: MSG asserted with C/D released')

    def agreed_offset(self):
        return self.offsets.get(self.nexus, self.offset_after_reset)

    def outstanding_limit(self):
        '''How many REQs may run ahead of the ACKs: the agreed offset in a synchronous data phase, one
        (an interlocked handshake) in every other transfer; None while the agreement is not known.'''
        if not is_data_phase(self.phase):
            return 1
        offset = self.agreed_offset()
        return None if offset is None else max(offset, 1)

    def interlocked(self):
        return not is_data_phase(self.phase) or self.agreed_offset() == 0

    def step_connected(self):
        # Trailing edges first: a byte whose ACK goes as the bus goes free or the phase changes
        # belongs to the phase that ends.
        if self.fell(ACK) and self.done < self.acks:
            self.complete_byte()
        if not self.lines[BSY]:
            self.end_phase()
            if self.lines[SEL]:
                self.enter_selection(None)
            else:
                self.enter(FREE)
            return True
        if self.phase_lines() != self.phase:
            if self.lines[REQ] and self.prev[REQ]:
                self.warn(self.handshakes[-1].ss if self.handshakes else self.ss_phase,
                          'phase changed while REQ is asserted')
            self.end_phase()
            self.start_phase()
        if self.rose(REQ):
            self.req()
        if self.rose(ACK):
            self.ack()
        return False

    def req(self):
        h = Handshake(self.samplenum, None)
        if is_in_phase(self.phase):
            # The target drives DB before it asserts REQ: the initiator takes the byte here.
            h.value = self.db
            self.check_parity(h)
        self.handshakes.append(h)
        ahead = len(self.handshakes) - self.acks
        limit = self.outstanding_limit()
        if limit is not None and ahead > limit:
            first = self.handshakes[self.acks].ss
            if limit == 1:
                self.warn_once('offset', first, 'REQ before the ACK of the byte before (%s)' % (
                    'asynchronous transfer' if is_data_phase(self.phase) else 'asynchronous phase'))
            else:
                self.warn_once('offset', first, '%d REQs outstanding, more than the agreed offset %d' % (ahead, limit))

    def ack(self):
        k = self.acks
        self.acks += 1
        if k >= len(self.handshakes):
            self.warn_once('ack', self.handshakes[-1].ss if self.handshakes else self.ss_phase, 'ACK without REQ')
            self.handshakes.append(Handshake(self.samplenum, None))
        elif self.interlocked() and not self.lines[REQ]:
            self.warn_once('interlock', self.handshakes[k].ss, 'ACK without REQ (REQ released before ACK)')
        h = self.handshakes[k]
        if h.value is None:
            # The initiator drives DB before it asserts ACK: the target takes the byte here.
            h.value = self.db
            self.check_parity(h)

    def check_parity(self, h):
        if self.dbp is None:
            return
        if (bin(h.value).count('1') + self.dbp) % 2 == 0:
            self.warn(h.ss, 'parity error: DB %02X with DBP %d' % (h.value, self.dbp))

    def complete_byte(self):
        h = self.handshakes[self.done]
        self.done += 1
        h.es = self.samplenum
        name, short, _, byte_cls = PHASES[self.phase]
        self.put_ann(h.ss, h.es, byte_cls, ['%s %02X' % (name, h.value), '%02X' % h.value])
        self.put_py(h.ss, h.es, ['BYTE', [name, h.value]])
        if self.phase == COMMAND:
            self.pending.append((h.ss, h.es, h.value))
            length = cdb_length(self.pending[0][2])
            if length is not None and len(self.pending) >= length:
                self.put_cdb()
        elif self.phase in (MESSAGE_OUT, MESSAGE_IN):
            self.pending.append((h.ss, h.es, h.value))
            length = message_length([p[2] for p in self.pending])
            if length is not None and len(self.pending) >= length:
                self.put_message(whole=True)
        elif self.phase == STATUS:
            text = '%s %02X: %s' % (name, h.value, status_name(h.value))
            self.put_ann(h.ss, h.es, 'status-byte-name', [text, status_name(h.value)])
            self.put_py(h.ss, h.es, ['STATUS', h.value])
        elif is_data_phase(self.phase):
            if self.ss_data is None:
                self.ss_data = h.ss
            self.data.append(h.value)
            self.es_data = h.es

    def end_phase(self):
        '''The phase ends (a phase change, bus free, RST): its bytes in flight and its items close.'''
        if self.phase is None:
            return
        while self.done < self.acks:
            self.complete_byte()
        unanswered = len(self.handshakes) - self.acks
        if unanswered > 0:
            self.warn(self.handshakes[self.acks].ss, 'phase ended with %s not acknowledged' %
                      plural(unanswered, 'REQ'))
        name, short, phase_cls, _ = PHASES[self.phase]
        if self.pending:
            if self.phase == COMMAND:
                self.put_cdb()
            else:
                self.put_message(whole=False)
        if self.data:
            direction = 'IN' if is_in_phase(self.phase) else 'OUT'
            texts = ['%s: %s' % (name, plural(len(self.data), 'byte')), plural(len(self.data), 'byte'),
                     str(len(self.data))]
            offset = self.agreed_offset()
            if offset:
                texts[0] += ', synchronous, agreed offset %d' % offset
            self.put_ann(self.ss_data, self.es_data, 'data-count', texts)
            self.put_py(self.ss_data, self.es_data, ['DATA', [direction, self.data]])
        if self.handshakes or self.is_held_phase():
            self.put_ann(self.ss_phase, self.samplenum, phase_cls, ['%s phase' % name, name, short])
            self.put_py(self.ss_phase, self.samplenum, ['PHASE', name])
        self.phase = None

    def is_held_phase(self):
        '''A phase without a REQ is a phase all the same when the target held its lines for a bus
        settle delay; a shorter one is the lines' skew while the target changes them, and 000 right
        after the selection is the lines not driven yet.'''
        if self.phase == DATA_OUT and self.ss_phase == self.ss_state:
            return False
        if self.samplerate is None:
            return True
        return (self.samplenum - self.ss_phase) * 1e9 >= BUS_SETTLE_DELAY_NS * self.samplerate

    def put_cdb(self):
        ss, es = self.pending[0][0], self.pending[-1][1]
        cdb = [p[2] for p in self.pending]
        self.pending = []
        text, name = decode_cdb(cdb)
        self.put_ann(ss, es, 'cdb', ['COMMAND %s: %s' % (hex_bytes(cdb), text), text, name])
        self.put_py(ss, es, ['COMMAND', cdb])

    def put_message(self, whole):
        ss, es = self.pending[0][0], self.pending[-1][1]
        m = [p[2] for p in self.pending]
        self.pending = []
        name = PHASES[self.phase][0]
        if whole:
            cls, text, short = decode_message(m)
        else:
            cls, text, short = 'message', 'incomplete message', 'incomplete'
        self.put_ann(ss, es, cls, ['%s %s: %s' % (name, hex_bytes(m), text), text, short])
        self.put_py(ss, es, ['MESSAGE', ['IN' if is_in_phase(self.phase) else 'OUT', m]])
        if whole:
            self.follow_agreement(m)
        self.last_message = (self.phase, m)

    def follow_agreement(self, m):
        '''An SDTR sets the pair's offset (the reply, which comes last, is the agreement); a MESSAGE
        REJECT of an SDTR, or a BUS DEVICE RESET, returns the pair to asynchronous transfers.'''
        if m[0] == EXTENDED_MESSAGE and len(m) == 5 and m[1] == 3 and m[2] == EXT_SDTR:
            self.offsets[self.nexus] = m[4]
        elif m[0] == MESSAGE_REJECT and self.last_message is not None:
            phase, last = self.last_message
            if phase != self.phase and last[0] == EXTENDED_MESSAGE and len(last) >= 3 and last[2] == EXT_SDTR:
                self.offsets[self.nexus] = 0
        elif m[0] == BUS_DEVICE_RESET and self.phase == MESSAGE_OUT:
            target = self.nexus[1]
            for pair in list(self.offsets):
                if pair[1] == target:
                    self.offsets[pair] = 0

    # -- reset ---------------------------------------------------------------------------------------

    def step_reset(self):
        if self.lines[RST]:
            return False
        self.put_ann(self.ss_state, self.samplenum, 'reset', ['RST: bus reset', 'RESET', 'RST'])
        self.put_py(self.ss_state, self.samplenum, ['RESET', None])
        # Every device goes back to asynchronous transfers and lets go of the bus.
        self.offsets = {}
        self.offset_after_reset = 0
        self.last_message = None
        self.nexus = (None, None)
        self.enter(FREE)
        return True


