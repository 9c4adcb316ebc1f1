// One simulated board inside the driver: the firmware module (service/sim) with the
// Linux service's default target devices (or others a test chooses), and around it what
// tests need of a driver: a journal of every request in full, open and close counts,
// and handles refused on demand. Freestanding C++: no heap, no exceptions, no static
// constructors.
#include "sim_board.h"

#include <stddef.h>
#include <stdint.h>

#include "../sim_control.h"
#include "service/firmware/firmware.h"

namespace {

// Copies upwards one byte at a time, so neither side needs alignment. With n equal to 0 no pointer
// is read, which Record and SimBoardControl rely on when they pass null data.
void CopyBytes(void* pTo, const void* pFrom, size_t n) {
    auto* to = static_cast<uint8_t*>(pTo);
    const auto* from = static_cast<const uint8_t*>(pFrom);
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

void ZeroBytes(void* p, size_t n) {
    auto* to = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) to[i] = 0;
}

template <class T>
bool ReadInput(const void* pIn, unsigned long nIn, T* pValue) {
    if (pIn == nullptr || nIn < sizeof(T)) return false;
    CopyBytes(pValue, pIn, sizeof(T));
    return true;
}

// Rounds up to a multiple of 16: 33 becomes 48 and 32 stays 32. It places the device memories
// behind the board at an aligned offset.
size_t RoundUp(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// Room for the target devices' memories of one board: the default devices, or for
// instance a 64 KiB EEPROM, an ISP target and a few smaller parts.
constexpr uint32_t DEVICE_STORAGE = 256u * 1024u;

struct DeviceList {
    ubsim_device_config devices[UBSIM_MAX_DEVICES];
    uint32_t count;
};

// Parses a device list in the firmware's syntax; false when it is wrong or its
// memories do not fit DEVICE_STORAGE.
bool ParseDevices(const char* pszText, uint32_t nLength, DeviceList* pList) {
    uint32_t nErrorOffset = 0;
    pList->count = 0;
    return ubsim_parse_devices(pszText, nLength, pList->devices, UBSIM_MAX_DEVICES, &pList->count,
                               &nErrorOffset) == UBSIM_OK &&
           ubsim_storage_size(pList->devices, pList->count) <= DEVICE_STORAGE;
}

bool DefaultDevices(DeviceList* pList) {
    static const char kDevices[] = UBSIM_DEFAULT_DEVICES;
    // The size less one leaves out the string's terminating zero, which is not part of the list.
    return ParseDevices(kDevices, sizeof kDevices - 1, pList);
}

}  // namespace

// Lives in raw storage that SimBoardCreate zeroes, and no constructor is run, so a member that
// needs one would not be set up. It has no lock of its own: the caller must let one call at a time
// in.
struct SimBoard {
    unsigned m_nNumber;
    bool m_bRefuseOpens;
    uint32_t m_nOpens;
    uint32_t m_nCloses;
    // Counts opens turned down by m_bRefuseOpens as well as those for which the firmware had no
    // session.
    uint32_t m_nRefusedOpens;

    struct Entry {
        SimEvent event;
        uint8_t data[SIM_EVENT_DATA_MAX];
    };
    // A ring: event number k sits at k % SIM_JOURNAL_EVENTS, and a new event overwrites the oldest
    // once the ring is full.
    Entry m_Journal[SIM_JOURNAL_EVENTS];
    // Events recorded since the journal was last cleared, including those already overwritten.
    uint32_t m_nJournalTotal;

    unsigned m_nClock;  // SIM_CLOCK_...
    unsigned long long m_nLastTickNs;

    // The list the firmware was last set up with successfully, kept so that Configure can go back
    // to it.
    DeviceList m_Devices;
    bool m_bDefaultDevices;
    ubsim_board m_Firmware;
    // The target devices' memories follow, DEVICE_STORAGE bytes at DeviceStorage().

    uint8_t* DeviceStorage() { return reinterpret_cast<uint8_t*>(this) + RoundUp(sizeof *this); }

    // Sets the firmware up afresh with these devices, at power-on. Handles open on the
    // board stay open: the firmware's sessions are opened again under the same numbers.
    bool Configure(const DeviceList& list) {
        bool open[UBSIM_MAX_SESSIONS];
        uint32_t nLastOpen = 0;
        for (uint32_t i = 0; i < UBSIM_MAX_SESSIONS; ++i) {
            // Noted before ubsim_init, which sets the sessions up anew. On a new board the zeroed
            // storage makes all of them read as closed.
            open[i] = m_Firmware.sessions[i].open != 0;
            if (open[i]) nLastOpen = i + 1;
        }
        bool bDone = ubsim_init(&m_Firmware, list.devices, list.count, DeviceStorage(),
                                DEVICE_STORAGE) == UBSIM_OK;
        if (bDone) {
            // A list the firmware rejects leads back to the previous one, and if that fails too,
            // to a board without devices. The previous devices are also initialized anew, so a
            // false result does not mean that nothing changed.
            m_Devices = list;
        } else if (ubsim_init(&m_Firmware, m_Devices.devices, m_Devices.count, DeviceStorage(),
                              DEVICE_STORAGE) != UBSIM_OK) {
            ubsim_init(&m_Firmware, nullptr, 0, nullptr, 0);
            m_Devices.count = 0;
        }
        // Sessions are handed out lowest number first: open up to the last one that
        // was open, then close those that were not.
        uint32_t nSession = 0;
        // With sessions 0 and 2 open before, nLastOpen is 3: sessions 0, 1 and 2 are opened, then
        // 1 is closed, and both handles keep their numbers.
        for (uint32_t i = 0; i < nLastOpen; ++i) ubsim_open_session(&m_Firmware, &nSession);
        for (uint32_t i = 0; i < nLastOpen; ++i)
            if (!open[i]) ubsim_close_session(&m_Firmware, i);
        return bDone;
    }

    // Returns the board to its default devices if a test replaced them, and clears the counters,
    // the journal and the refusal of opens. The clock mode is left alone. The driver must update
    // the interface afterwards, because accepting opens again means restoring its link.
    void PowerOn() {
        DeviceList defaults;
        // If the defaults cannot be set up, the flag stays false and the next power-on tries
        // again.
        if (!m_bDefaultDevices && DefaultDevices(&defaults) && Configure(defaults))
            m_bDefaultDevices = true;
        ubsim_power_on(&m_Firmware);
        m_bRefuseOpens = false;
        m_nOpens = m_nCloses = m_nRefusedOpens = 0;
        m_nJournalTotal = 0;
    }

    // Failed requests are recorded too. nLength keeps the full size asked for even when the stored
    // data is cut to SIM_EVENT_DATA_MAX; for a control request it carries the request code
    // instead.
    void Record(uint8_t byKind, bool bFailed, uint32_t nLength, uint32_t nMoved, const void* pData,
                size_t nData) {
        Entry& e = m_Journal[m_nJournalTotal % SIM_JOURNAL_EVENTS];
        ++m_nJournalTotal;
        if (pData == nullptr) nData = 0;
        if (nData > SIM_EVENT_DATA_MAX) nData = SIM_EVENT_DATA_MAX;
        e.event.kind = byKind;
        e.event.failed = bFailed ? 1 : 0;
        e.event.stored = static_cast<unsigned short>(nData);
        e.event.length = nLength;
        e.event.moved = nMoved;
        CopyBytes(e.data, pData, nData);
    }

    int SetFault(const SimFaultRequest& r) {
        switch (r.fault) {
            case SIM_FAULT_FAIL_NEXT_WRITE:
                ubsim_fault_write(&m_Firmware, UBSIM_WRITE_FAIL, 0);
                break;
            case SIM_FAULT_SHORT_NEXT_WRITE:
                ubsim_fault_write(&m_Firmware, UBSIM_WRITE_SHORT, r.value);
                break;
            case SIM_FAULT_FAIL_NEXT_READ:
                ubsim_fault_read(&m_Firmware, UBSIM_READ_FAIL, 0);
                break;
            case SIM_FAULT_SHORT_NEXT_READ:
                ubsim_fault_read(&m_Firmware, UBSIM_READ_SHORT, r.value);
                break;
            case SIM_FAULT_EMPTY_NEXT_READ:
                ubsim_fault_read(&m_Firmware, UBSIM_READ_EMPTY, 0);
                break;
            case SIM_FAULT_BUSY_FRAMES:
                ubsim_fault_busy(&m_Firmware, r.value);
                break;
            case SIM_FAULT_NEXT_STATUS:
                // A status is one byte, so a value such as 0x100 is refused here and not cut to 0
                // by the cast below.
                if (r.value > 0xFF) return SIM_BAD_REQUEST;
                ubsim_fault_next_status(&m_Firmware, static_cast<uint8_t>(r.value));
                break;
            case SIM_FAULT_REFUSE_OPENS:
                // Affects later opens; sessions already open go on working. The driver calls
                // UpdateInterfaces after this request so that the interface's link follows the
                // setting.
                m_bRefuseOpens = r.value != 0;
                break;
            default:
                return SIM_BAD_REQUEST;
        }
        return SIM_OK;
    }

    int SetStatusReply(const SimStatusRequest& r) {
        // Checked before the firmware sees the values: a mode above UBSIM_GET_STATUS_FAIL or a
        // count above 2 changes nothing.
        if (r.mode > UBSIM_GET_STATUS_FAIL || r.count > 2) return SIM_BAD_REQUEST;
        ubsim_fault_get_status(&m_Firmware, static_cast<int>(r.mode), r.irpStatus, r.firmwareState,
                               r.count);
        return SIM_OK;
    }

    void FillInfo(SimBoardInfo* pInfo, const SimDriverView& view) const {
        // The structure is copied out byte for byte, so padding and fields not set below must hold
        // zeros and not old stack contents.
        ZeroBytes(pInfo, sizeof *pInfo);
        const ubsim_stats& stats = m_Firmware.stats;
        const ubsim_settings& settings = m_Firmware.settings;
        pInfo->number = m_nNumber;
        pInfo->boardCount = view.boardCount;
        pInfo->presentMask = view.presentMask;
        pInfo->enabledMask = view.enabledMask;
        pInfo->opens = m_nOpens;
        pInfo->closes = m_nCloses;
        pInfo->refusedOpens = m_nRefusedOpens;
        pInfo->writes = stats.writes;
        pInfo->reads = stats.reads;
        pInfo->controls = stats.controls;
        pInfo->registerFrames = stats.register_frames;
        pInfo->busyReplies = stats.busy_replies;
        pInfo->resets = stats.resets;
        pInfo->ispLines = stats.isp_lines;
        pInfo->enumerations = settings.enumerations;
        pInfo->delay = settings.delay;
        pInfo->polling = settings.polling;
        pInfo->speedMode = settings.speed_mode;
        pInfo->pollingTime = settings.polling_time;
        pInfo->option = settings.option;
        pInfo->clock = static_cast<unsigned char>(m_nClock);
    }

    int GetJournal(void* pOut, unsigned long nOut, unsigned long* pnReturned) const {
        if (pOut == nullptr || nOut < sizeof(SimJournalHeader)) return SIM_BUFFER_TOO_SMALL;
        auto* out = static_cast<uint8_t*>(pOut);
        const uint32_t nKept =
            m_nJournalTotal < SIM_JOURNAL_EVENTS ? m_nJournalTotal : SIM_JOURNAL_EVENTS;
        // Room for the header is set aside first, and the header is written last, when the number
        // of copied events is known.
        size_t at = sizeof(SimJournalHeader);
        uint32_t nCopied = 0;
        // Runs from the oldest kept event to the newest. When the total is 3 above
        // SIM_JOURNAL_EVENTS, i starts at 3, since events 0 to 2 have been overwritten.
        for (uint32_t i = m_nJournalTotal - nKept; i != m_nJournalTotal; ++i) {
            const Entry& e = m_Journal[i % SIM_JOURNAL_EVENTS];
            const size_t nSize = sizeof(SimEvent) + e.event.stored;
            // Copying stops at the first event that does not fit, so a small buffer gets the older
            // events and misses the newer ones. The call still succeeds, and the header's two
            // counts show the difference.
            if (at + nSize > nOut) break;
            CopyBytes(out + at, &e.event, sizeof(SimEvent));
            // Only the stored bytes follow each event, so records vary in size and a reader must
            // step by the size of SimEvent plus stored.
            CopyBytes(out + at + sizeof(SimEvent), e.data, e.event.stored);
            at += nSize;
            ++nCopied;
        }
        const SimJournalHeader header = {m_nJournalTotal, nCopied};
        CopyBytes(out, &header, sizeof header);
        *pnReturned = static_cast<unsigned long>(at);
        return SIM_OK;
    }
};

extern "C" {

unsigned long SimBoardStorageSize(void) {
    return static_cast<unsigned long>(RoundUp(sizeof(SimBoard)) + DEVICE_STORAGE);
}

// Returns null when the storage is null or the default devices cannot be set up; the storage stays
// the caller's to free. The caller must also call SimBoardSetClock before the first tick, as
// AddDevice does, to give the clock its mode and starting time.
SimBoard* SimBoardCreate(void* storage, unsigned number) {
    DeviceList list;
    if (storage == nullptr || !DefaultDevices(&list)) return nullptr;
    auto* board = static_cast<SimBoard*>(storage);
    ZeroBytes(board, sizeof *board);
    board->m_nNumber = number;
    if (!board->Configure(list)) return nullptr;
    // Set before PowerOn, which would otherwise configure the same devices a second time.
    board->m_bDefaultDevices = true;
    board->PowerOn();
    return board;
}

void SimBoardPowerOn(SimBoard* board) { board->PowerOn(); }

unsigned SimBoardNumber(const SimBoard* board) { return board->m_nNumber; }

// Any value other than SIM_CLOCK_FRAMES selects real time. The last tick moves to now, so time
// that passed before the switch is not credited to the firmware.
void SimBoardSetClock(SimBoard* board, unsigned clock, unsigned long long nowNs) {
    board->m_nClock = clock == SIM_CLOCK_FRAMES ? SIM_CLOCK_FRAMES : SIM_CLOCK_REAL;
    board->m_nLastTickNs = nowNs;
}

void SimBoardTick(SimBoard* board, unsigned long long nowNs) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge interval if nowNs
    // were earlier. From 1000 to 1500 the firmware advances by 500 ns; in frame mode elapsed time
    // is dropped.
    if (board->m_nClock == SIM_CLOCK_REAL && nowNs > board->m_nLastTickNs)
        ubsim_advance_clock(&board->m_Firmware, nowNs - board->m_nLastTickNs);
    board->m_nLastTickNs = nowNs;
}

int SimBoardOpen(SimBoard* board, unsigned* session) {
    uint32_t nSession = 0;
    // A refusal is tested first, so it uses up no firmware session. *session is left unset on
    // failure.
    if (board->m_bRefuseOpens || !ubsim_open_session(&board->m_Firmware, &nSession)) {
        ++board->m_nRefusedOpens;
        return SIM_FAILED;
    }
    ++board->m_nOpens;
    *session = nSession;
    return SIM_OK;
}

int SimBoardRefusesOpens(const SimBoard* board) { return board->m_bRefuseOpens ? 1 : 0; }

void SimBoardClose(SimBoard* board, unsigned session) {
    ++board->m_nCloses;
    ubsim_close_session(&board->m_Firmware, session);
}

int SimBoardWrite(SimBoard* board, unsigned session, const unsigned char* data,
                  unsigned long length, unsigned long* taken) {
    uint32_t nTaken = 0;
    const int ok =
        ubsim_write(&board->m_Firmware, session, data, static_cast<uint32_t>(length), &nTaken);
    *taken = ok ? nTaken : 0;
    // The journal gets all the data offered, up to its limit, while taken tells how much the
    // firmware accepted. A failed write can thus still be examined.
    board->Record(SIM_EVENT_WRITE, !ok, static_cast<uint32_t>(length), *taken, data, length);
    return ok ? SIM_OK : SIM_FAILED;
}

int SimBoardRead(SimBoard* board, unsigned session, unsigned char* out, unsigned long max,
                 unsigned long* got) {
    uint32_t nGot = 0;
    const int ok = ubsim_read(&board->m_Firmware, session, out, static_cast<uint32_t>(max), &nGot);
    *got = ok ? nGot : 0;
    // Recorded after the read, because the data exists only then, and limited to the bytes
    // received, since the rest of the buffer is not the board's.
    board->Record(SIM_EVENT_READ, !ok, static_cast<uint32_t>(max), *got, out, *got);
    return ok ? SIM_OK : SIM_FAILED;
}

// Requests handled in the switch need no session and leave no trace in the journal, so tests can
// observe a board without disturbing its record. Anything else goes to the firmware, which
// requires one.
int SimBoardControl(SimBoard* board, unsigned session, unsigned long code, const void* in,
                    unsigned long inLength, void* out, unsigned long outLength,
                    unsigned long* returned, const SimDriverView* view) {
    *returned = 0;
    switch (code) {
        case SIM_IOCTL_GET_INFO: {
            if (out == nullptr || outLength < sizeof(SimBoardInfo)) return SIM_BUFFER_TOO_SMALL;
            SimBoardInfo info;
            board->FillInfo(&info, *view);
            CopyBytes(out, &info, sizeof info);
            *returned = sizeof info;
            return SIM_OK;
        }
        case SIM_IOCTL_SET_FAULT: {
            SimFaultRequest r;
            return ReadInput(in, inLength, &r) ? board->SetFault(r) : SIM_BAD_REQUEST;
        }
        case SIM_IOCTL_SET_STATUS_REPLY: {
            SimStatusRequest r;
            return ReadInput(in, inLength, &r) ? board->SetStatusReply(r) : SIM_BAD_REQUEST;
        }
        case SIM_IOCTL_GET_JOURNAL:
            return board->GetJournal(out, outLength, returned);
        case SIM_IOCTL_CLEAR_JOURNAL:
            // The old entries stay in memory but are no longer reachable, since GetJournal goes by
            // this count.
            board->m_nJournalTotal = 0;
            return SIM_OK;
        case SIM_IOCTL_SET_DEVICES: {
            DeviceList list;
            // The first four bytes hold the board number that DispatchControl reads, and the list
            // follows. The test for less than 4 must come first, because inLength - 4 would wrap
            // around otherwise. The list may be up to 1024 bytes long.
            if (in == nullptr || inLength < 4 || inLength - 4 > 1024 ||
                !ParseDevices(static_cast<const char*>(in) + 4, static_cast<uint32_t>(inLength - 4),
                              &list))
                return SIM_BAD_REQUEST;
            if (!board->Configure(list)) return SIM_BAD_REQUEST;
            board->m_bDefaultDevices = false;
            return SIM_OK;
        }
        default:
            break;
    }
    if (session == SIM_NO_SESSION) return SIM_UNKNOWN_REQUEST;

    // A request of the bridge contract, or one the firmware refuses. The input is kept
    // for the journal before the firmware writes its output over the shared buffer.
    uint8_t input[16];
    // At most 16 bytes are kept, and the firmware is given this copy, so of a 40-byte input it
    // sees the first 16.
    const size_t nKept = in == nullptr ? 0 : (inLength < sizeof input ? inLength : sizeof input);
    CopyBytes(input, in, nKept);
    uint32_t nReturned = 0;
    const int ok = ubsim_control(&board->m_Firmware, session, static_cast<uint32_t>(code), input,
                                 static_cast<uint32_t>(nKept), static_cast<uint8_t*>(out),
                                 static_cast<uint32_t>(outLength), &nReturned);
    *returned = ok ? nReturned : 0;
    board->Record(SIM_EVENT_CONTROL, !ok, static_cast<uint32_t>(code), *returned, input, nKept);
    return ok ? SIM_OK : SIM_FAILED;
}

}  // extern "C"
