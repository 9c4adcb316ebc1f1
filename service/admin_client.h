// A client of usbbridged's administrative address, for tests and for
// `usbbridged --admin`. The address is the service's own, "@usbbridge/admin" by
// default, never one of the driver contract's; the service serves it only to root,
// its own user and (with --allow-group) that group, and this client talks only to a
// service running as root or as its own user.
//
// Protocol: SOCK_SEQPACKET; one request is one message, a command line of words
// separated by spaces; one reply is one message, "ok", "ok TEXT" or "error TEXT".
// Commands (BOARD: a serial like SIM0001, a board path, or a member index):
//   list                        lines "SERIAL PATH DEVICES CONNECTIONS", in member order
//   add [DEVICES]               a board at the end ("default" when omitted): "SERIAL PATH"
//   status                      "N board(s)", then the capture's counts or "capture off"
//   remove BOARD                its path refuses connections; its connections are shut
//   reset BOARD                 power-on state: memories erased, faults, statistics, clock 0
//   clear-faults BOARD
//   fail-write BOARD            the next WRITE fails
//   short-write BOARD N         the next WRITE takes only N bytes; the frame is dropped
//   fail-read BOARD             the next READ fails (its reply is lost)
//   short-read BOARD N          the next READ returns at most N bytes
//   empty-read BOARD            the next READ returns nothing (its reply is lost)
//   busy BOARD N                the next N register frames are answered busy
//   status BOARD S              the next register frame is answered with status S
//   get-status BOARD IRP STATE [COUNT]   get-status answers COUNT (0..2, default 2)
//                               bytes IRP, STATE until "get-status BOARD normal";
//   get-status BOARD fail       get-status fails until "get-status BOARD normal"
//   hold BOARD [write|read|ioctl|any]    the reply to the next such request on the
//                               board waits until "release BOARD" (or the board goes)
//   release BOARD
//   stats BOARD                 "key=value ..." counters of the firmware
//   settings BOARD              "key=value ..." settings the board was sent
//   frames BOARD                lines "LENGTH HEX" of the last 16 frames (first 16 bytes)
//   clock BOARD [ADVANCE_US]    simulated time in microseconds, after advancing it
//   peek BOARD SLAVE OFFSET LENGTH       device memory as hex (ISP: its image)
//   poke BOARD SLAVE OFFSET HEX
//   watch [BOARD]               "watching ...": the connection then carries the bus
//                               stream of that board or of all (capture/bus_stream.h);
//                               root's and the service's own user's only
#ifndef USBBRIDGE_SERVICE_ADMIN_CLIENT_H
#define USBBRIDGE_SERVICE_ADMIN_CLIENT_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace usbbridge::service {

class AdminClient {
public:
    // The administrative address of a service started with that prefix.
    static std::string AddressFor(const std::string& strPrefix = "@usbbridge");

    explicit AdminClient(std::string strAddress = AddressFor());

    // One command. True when the service answered "ok": *pReply gets the text after
    // it. False otherwise: *pReply gets the service's error text or what went wrong.
    bool Command(const std::string& strLine, std::string* pReply = nullptr) const;

    struct Board {
        std::string strSerial;
        std::string strPath;
        std::string strDevices;
        unsigned nConnections;
    };
    bool List(std::vector<Board>* pBoards) const;
    bool AddBoard(const std::string& strDevices, Board* pBoard = nullptr) const;
    bool RemoveBoard(const std::string& strBoard) const;
    bool FailNextWrite(const std::string& strBoard) const;
    bool ShortNextWrite(const std::string& strBoard, std::uint32_t nBytes) const;
    bool EmptyNextRead(const std::string& strBoard) const;
    bool Busy(const std::string& strBoard, std::uint32_t nFrames) const;
    bool NextStatus(const std::string& strBoard, std::uint8_t byStatus) const;
    bool SetGetStatus(const std::string& strBoard, std::uint8_t byIrp, std::uint8_t byState,
                      unsigned nCount = 2) const;
    bool NormalGetStatus(const std::string& strBoard) const;
    bool Hold(const std::string& strBoard, const std::string& strWhich = "any") const;
    bool Release(const std::string& strBoard) const;
    // The "key=value" reply of stats.
    bool Stats(const std::string& strBoard, std::map<std::string, std::uint64_t>* pValues) const;
    bool Peek(const std::string& strBoard, std::uint8_t bySlave, std::uint32_t nOffset,
              std::uint32_t nLength, std::vector<std::uint8_t>* pBytes) const;
    bool Poke(const std::string& strBoard, std::uint8_t bySlave, std::uint32_t nOffset,
              const std::vector<std::uint8_t>& bytes) const;
    // The last frames the board took: their lengths and first bytes, oldest first.
    struct Frame {
        std::uint32_t nLength;
        std::vector<std::uint8_t> head;
    };
    bool Frames(const std::string& strBoard, std::vector<Frame>* pFrames) const;

    // The bus stream of one board (its serial, path or index), or of every board when
    // strBoard is empty: onLines gets each message of the stream (whole lines) until
    // it returns false or the service closes the stream. False when the service
    // refused (*pReply says why) or could not be reached.
    bool Watch(const std::string& strBoard, const std::function<bool(std::string_view)>& onLines,
               std::string* pReply = nullptr) const;

private:
    // Sends strLine and reads the reply; the connection, or -1 when there is none.
    int Exchange(const std::string& strLine, std::string* pReply, bool* pOk) const;

    std::string m_strAddress;
};

}  // namespace usbbridge::service

#endif
