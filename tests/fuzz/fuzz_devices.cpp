// Device lists, whole: a list of boards (';'), each a list of devices with their
// settings, as usbbridged's --board, the tool's --simulate and the administrative add
// take it, from any bytes, and lists built from the kind table with settings and
// faults mixed in.
//
// Rules checked: a list taken holds at most the devices a board can, each at an
// address 0x00..0x7f, at most one per address, with its settings in their ranges
// (twr 1..100 ms, max_khz 1..65535); written back as text it reads back to the same
// devices (a round trip); a list refused says where, within the text, and shows no
// byte of it raw that is not printable.
#include <string>

#include "fuzz_input.h"
#include "service/board_config.h"

namespace usbbridge::fuzz {
namespace {

// A device list built from the kind table, with faults mixed in.
std::string Built(FuzzInput& in) {
    std::string text;
    const std::uint32_t nDevices = in.Below(6);
    for (std::uint32_t i = 0; i < nDevices; ++i) {
        if (!text.empty()) text += in.Below(8) == 0 ? " , " : ",";
        std::uint32_t nKinds = 0;
        while (ubsim_kind(nKinds) != nullptr) ++nKinds;
        text += in.Below(10) == 0 ? "flash" : ubsim_kind(in.Below(nKinds))->name;
        text += ":" + std::to_string(in.Below(10) == 0 ? in.U16() : in.Below(0x80));
        for (std::uint32_t k = in.Below(3); k > 0; --k) {
            switch (in.Below(4)) {
                case 0:
                    text += ":twr=" + std::to_string(in.Below(120));
                    break;
                case 1:
                    text += ":max_khz=" + std::to_string(in.Bool() ? in.U16() : in.U32());
                    break;
                case 2:
                    text += ":TWR = 0x" + std::to_string(in.Below(0x65));
                    break;
                default:
                    text += ":speed=1";
                    break;
            }
        }
    }
    if (in.Below(4) == 0) text += in.Bool() ? ",write_cycle=no_ack" : ",write_cycle=busy";
    return text;
}

// The devices written back as a list, by the rules the parser reads.
std::string Written(const service::BoardConfig& board) {
    std::string text;
    for (const ubsim_device_config& d : board.devices) {
        const ubsim_kind_info* pKind = nullptr;
        for (std::uint32_t i = 0; const ubsim_kind_info* k = ubsim_kind(i); ++i) {
            if (k->kind == d.kind && k->size == d.size && k->address_bytes == d.address_bytes &&
                k->page_size == d.page_size) {
                pKind = k;
                break;
            }
        }
        FUZZ_CHECK(pKind != nullptr, "a device of no kind in the table (kind %u, size %u)", d.kind,
                   d.size);
        if (!text.empty()) text += ",";
        text += std::string(pKind->name) + ":0x" + std::to_string(d.address / 16) +
                "0123456789abcdef"[d.address % 16];
        if (d.kind == UBSIM_KIND_EEPROM) text += ":twr=" + std::to_string(d.write_cycle_us / 1000);
        if (d.max_khz != 0) text += ":max_khz=" + std::to_string(d.max_khz);
    }
    if (!board.devices.empty() && board.devices[0].cycle_reply == UBSIM_CYCLE_NO_ACK)
        text += ",write_cycle=no_ack";
    return text;
}

bool Same(const ubsim_device_config& a, const ubsim_device_config& b) {
    return a.kind == b.kind && a.address == b.address && a.address_bytes == b.address_bytes &&
           a.cycle_reply == b.cycle_reply && a.size == b.size && a.page_size == b.page_size &&
           a.write_cycle_us == b.write_cycle_us && a.max_khz == b.max_khz;
}

void Check(const std::string& text) {
    std::vector<service::BoardConfig> boards;
    std::string error;
    if (!service::ParseBoardList(text, &boards, &error)) {
        // A simulated board's list is refused by the list parser, an I2C adapter board
        // (i2c:SELECTOR) by the adapter lookup.
        FUZZ_CHECK(
            error.rfind("bad device list \"", 0) == 0 || error.rfind("bad board \"i2c:", 0) == 0,
            "refusal '%s'", error.c_str());
        FUZZ_CHECK(RawByteIn(error) < 0, "a raw byte 0x%02x in '%s'", RawByteIn(error),
                   error.c_str());
        return;
    }
    for (const service::BoardConfig& board : boards) {
        FUZZ_CHECK(board.devices.size() <= UBSIM_MAX_DEVICES, "%zu devices", board.devices.size());
        for (std::size_t i = 0; i < board.devices.size(); ++i) {
            const ubsim_device_config& d = board.devices[i];
            FUZZ_CHECK(d.address <= 0x7F, "address 0x%x", d.address);
            FUZZ_CHECK(d.max_khz <= 0xFFFF, "max_khz %u", d.max_khz);
            if (d.kind == UBSIM_KIND_EEPROM)
                FUZZ_CHECK(d.write_cycle_us >= 1000 && d.write_cycle_us <= 100000 &&
                               d.write_cycle_us % 1000 == 0,
                           "twr of %u us", d.write_cycle_us);
            for (std::size_t j = 0; j < i; ++j)
                FUZZ_CHECK(board.devices[j].address != d.address, "two devices at 0x%02x",
                           d.address);
        }
        // The round trip.
        const std::string again = Written(board);
        service::BoardConfig back;
        FUZZ_CHECK(service::ParseDevices(again.empty() ? "none" : again, &back, &error),
                   "'%s' does not read back: %s", again.c_str(), error.c_str());
        FUZZ_CHECK(back.devices.size() == board.devices.size(), "'%s' reads back %zu devices",
                   again.c_str(), back.devices.size());
        for (std::size_t i = 0; i < back.devices.size(); ++i)
            FUZZ_CHECK(Same(back.devices[i], board.devices[i]), "'%s': device %zu differs",
                       again.c_str(), i);
    }
}

}  // namespace
}  // namespace usbbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
    using namespace usbbridge::fuzz;
    FuzzInput in(pData, nSize);
    if (in.Bool()) {
        const auto bytes = in.Bytes(in.Left());
        Check(std::string(bytes.begin(), bytes.end()));
    } else {
        std::string text = Built(in);
        for (std::uint32_t n = in.Below(3); n > 0; --n) text += ";" + Built(in);
        Check(text);
    }
    return 0;
}
