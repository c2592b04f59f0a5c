'''
The parallel SCSI bus (SCSI-2, 8-bit, single-ended or differential as the
analyzer's probes present it): bus free, arbitration, selection and
reselection, the information phases, every byte on its REQ/ACK handshake,
and what the bytes mean (messages, the command descriptor block, status,
data counts).

Channels: BSY, SEL, RST, ATN, MSG, C/D, I/O, REQ, ACK and DB0-DB7; DBP
(odd parity over DB7-0) is optional and, when it is there, every byte's
parity is checked.

Polarity: on a real cable every line is active low (a low level asserts
it), which is the default. A file that writes 1 for an asserted line, as
a simulator's waveform may, needs polarity=active-high.

The decoder reads nothing but the lines. A byte of an in phase (I/O
asserted: DATA IN, STATUS, MESSAGE IN) is taken from DB at the leading
edge of REQ, a byte of an out phase at the leading edge of ACK: this is
where the receiver samples the bus in both asynchronous and synchronous
transfers. Synchronous agreements are followed from the SDTR messages on
the bus (a MESSAGE REJECT of an SDTR, a bus reset or a BUS DEVICE RESET
return to asynchronous), and the number of REQs ahead of the ACKs is
checked against them in the data phases.

Warnings: a phase change while REQ is asserted, an ACK without a REQ, more
outstanding REQs than the agreed offset (one in asynchronous transfers and
in every phase but the data phases), REQs left unanswered at a phase
change, a parity error, a reserved phase.
'''

from .pd import Decoder
