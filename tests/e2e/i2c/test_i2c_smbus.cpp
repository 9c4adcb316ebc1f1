// The same script of SMBus calls (python/tests/smbus_peer_script.py) through Debian's
// smbus2 on an emulated adapter's node, and through usbbridge.SMBus on the I2C board
// of that adapter and on a simulated board with the same devices: the same results,
// errors (no acknowledge, PEC mismatch) included, line by line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace usbbridge::test {
namespace {

constexpr char DEVICES[] = "regs:0x20";
constexpr int NUMBER = 31;  // the adapter's node, /dev/i2c-31
constexpr char SCRIPT[] = USBBRIDGE_PYTHON_DIR "/tests/smbus_peer_script.py";

// Debian's Python, which has python3-smbus2, where it is there.
Result RunScript(const std::vector<std::string>& args) {
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> command{"env",
                                     "PYTHONPATH=" USBBRIDGE_PYTHON_DIR,
                                     "USBBRIDGE_LIBRARY=" USBBRIDGE_LIBRARY_PATH,
                                     python,
                                     "-B",
                                     SCRIPT};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command);
}

TEST(I2cSmbus, Smbus2AndTheBoardsAgreeCallForCall) {
#ifdef USBBRIDGE_SANITIZED
    GTEST_SKIP() << "a plain Python interpreter cannot load the sanitized library";
#endif
    EmulatedAdapter adapter;
    ASSERT_TRUE(adapter.Add(NUMBER, ADAPTER_NAME, DEVICES));
    const Bytes zeros(256, 0);

    adapter.Poke(0x20, 0, zeros);
    const Result peer = RunScript({"smbus2", adapter.Node()});
    ASSERT_EQ(peer.nExit, 0) << peer.strErr;

    adapter.Poke(0x20, 0, zeros);
    Daemon daemon({"i2c:" + adapter.Node(), DEVICES});
    ASSERT_TRUE(daemon.WaitFor("serving 2 board(s)")) << daemon.Err();
    const Result onI2c = RunScript({"usbbridge", std::to_string(I2C)});
    const Result onSim = RunScript({"usbbridge", std::to_string(SIM)});
    ASSERT_EQ(onI2c.nExit, 0) << onI2c.strErr;
    ASSERT_EQ(onSim.nExit, 0) << onSim.strErr;
    EXPECT_EQ(onI2c.strOut, peer.strOut);
    EXPECT_EQ(onSim.strOut, peer.strOut);

    // The script reached the devices: values, a missing part and PEC both ways.
    for (const char* line :
         {"read_word_data(0x20, 0x12) 48879\n", "read_block_data(0x20, 0x40) [1, 2, 3]\n",
          "write_quick(0x30) error ENXIO\n", "read_byte_data(0x20, 0x70) error EBADMSG\n",
          "read_byte_data(0x20, 0x72) 171\n", "read_block_data(0x20, 0x78) [16, 32]\n"})
        EXPECT_NE(peer.strOut.find(line), std::string::npos) << line << peer.strOut;
}

}  // namespace
}  // namespace usbbridge::test
