"""One script of SMBus calls on a register file at 0x20 (and nothing at 0x30), run
through smbus2 on an I2C adapter's node or through usbbridge.SMBus on a board:

    smbus_peer_script.py smbus2 /dev/i2c-1
    smbus_peer_script.py usbbridge SLOT

Prints one line per call: the call, then its result or the errno name of its error,
so that two runs compare line by line."""

import errno
import sys


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def script(bus, i2c_msg):
    def rdwr(*msgs):
        bus.i2c_rdwr(*msgs)
        return [list(m) for m in msgs if m.flags & 1]

    def pec(on):
        bus.pec = on

    # The PEC a read of data from register reg of 0x20 carries.
    def read_pec(reg, data):
        return crc8(bytes([0x40, reg, 0x41]) + bytes(data))

    return [
        ("write_quick(0x20)", lambda: bus.write_quick(0x20)),
        ("write_quick(0x30)", lambda: bus.write_quick(0x30)),
        ("read_byte(0x30)", lambda: bus.read_byte(0x30)),
        ("write_byte_data(0x20, 0x10, 0x5a)", lambda: bus.write_byte_data(0x20, 0x10, 0x5a)),
        ("read_byte_data(0x20, 0x10)", lambda: bus.read_byte_data(0x20, 0x10)),
        ("write_word_data(0x20, 0x12, 0xbeef)", lambda: bus.write_word_data(0x20, 0x12, 0xbeef)),
        ("read_word_data(0x20, 0x12)", lambda: bus.read_word_data(0x20, 0x12)),
        ("write_byte(0x20, 0x10)", lambda: bus.write_byte(0x20, 0x10)),
        ("read_byte(0x20)", lambda: bus.read_byte(0x20)),
        ("write_i2c_block_data(0x20, 0x30, [9, 8, 7])",
         lambda: bus.write_i2c_block_data(0x20, 0x30, [9, 8, 7])),
        ("read_i2c_block_data(0x20, 0x30, 3)", lambda: bus.read_i2c_block_data(0x20, 0x30, 3)),
        ("write_block_data(0x20, 0x40, [1, 2, 3])",
         lambda: bus.write_block_data(0x20, 0x40, [1, 2, 3])),
        ("read_i2c_block_data(0x20, 0x40, 4)", lambda: bus.read_i2c_block_data(0x20, 0x40, 4)),
        ("read_block_data(0x20, 0x40)", lambda: bus.read_block_data(0x20, 0x40)),
        ("read_block_data(0x30, 0x40)", lambda: bus.read_block_data(0x30, 0x40)),
        ("process_call(0x20, 0x14, 0x1234)", lambda: bus.process_call(0x20, 0x14, 0x1234)),
        ("write_i2c_block_data(0x20, 0x52, [2, 0x78, 0x79])",
         lambda: bus.write_i2c_block_data(0x20, 0x52, [2, 0x78, 0x79])),
        ("block_process_call(0x20, 0x50, [0x55])",
         lambda: bus.block_process_call(0x20, 0x50, [0x55])),
        ("i2c_rdwr(w 0x20 [0x10], r 0x20 4)",
         lambda: rdwr(i2c_msg.write(0x20, [0x10]), i2c_msg.read(0x20, 4))),
        ("i2c_rdwr(w 0x20 [0x60, 1, 2], r 0x20 2)",
         lambda: rdwr(i2c_msg.write(0x20, [0x60, 1, 2]), i2c_msg.read(0x20, 2))),
        ("i2c_rdwr(w 0x20 [0x10], r 0x30 1)",
         lambda: rdwr(i2c_msg.write(0x20, [0x10]), i2c_msg.read(0x30, 1))),
        ("pec = 1", lambda: pec(1)),
        ("write_byte_data(0x20, 0x70, 0x77)", lambda: bus.write_byte_data(0x20, 0x70, 0x77)),
        # The register after 0x70 holds the write's PEC, not the read's: a mismatch.
        ("read_byte_data(0x20, 0x70)", lambda: bus.read_byte_data(0x20, 0x70)),
        ("write_i2c_block_data(0x20, 0x72, [0xab, PEC])",
         lambda: bus.write_i2c_block_data(0x20, 0x72, [0xab, read_pec(0x72, [0xab])])),
        ("read_byte_data(0x20, 0x72)", lambda: bus.read_byte_data(0x20, 0x72)),
        ("write_i2c_block_data(0x20, 0x74, [0x34, 0x12, PEC])",
         lambda: bus.write_i2c_block_data(0x20, 0x74, [0x34, 0x12,
                                                       read_pec(0x74, [0x34, 0x12])])),
        ("read_word_data(0x20, 0x74)", lambda: bus.read_word_data(0x20, 0x74)),
        ("read_word_data(0x20, 0x75)", lambda: bus.read_word_data(0x20, 0x75)),
        ("write_i2c_block_data(0x20, 0x78, [2, 0x10, 0x20, PEC])",
         lambda: bus.write_i2c_block_data(0x20, 0x78, [2, 0x10, 0x20,
                                                       read_pec(0x78, [2, 0x10, 0x20])])),
        ("read_block_data(0x20, 0x78)", lambda: bus.read_block_data(0x20, 0x78)),
        ("read_block_data(0x20, 0x79)", lambda: bus.read_block_data(0x20, 0x79)),
        ("write_quick(0x20)", lambda: bus.write_quick(0x20)),
        ("read_byte_data(0x30, 0x00)", lambda: bus.read_byte_data(0x30, 0x00)),
        ("pec = 0", lambda: pec(0)),
        ("read_byte_data(0x20, 0x71)", lambda: bus.read_byte_data(0x20, 0x71)),
    ]


def main():
    mode, where = sys.argv[1], sys.argv[2]
    if mode == "smbus2":
        from smbus2 import SMBus, i2c_msg
        bus = SMBus(where)
        bridge = None
    else:
        import usbbridge
        from usbbridge import SMBus, i2c_msg
        bridge = usbbridge.open()
        bus = SMBus(bridge.board(int(where)))
    try:
        for name, call in script(bus, i2c_msg):
            try:
                result = call()
            except OSError as e:
                result = "error " + errno.errorcode.get(e.errno, str(e.errno))
            print(name, result)
    finally:
        bus.close()
        if bridge is not None:
            bridge.close()


if __name__ == "__main__":
    main()
