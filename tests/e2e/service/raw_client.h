// A minimal client of usbbridged's sockets, written by hand for the service's own
// tests and benchmarks: connect to an abstract address, send one message, wait for
// one reply.
#ifndef USBBRIDGE_TESTS_E2E_SERVICE_RAW_CLIENT_H
#define USBBRIDGE_TESTS_E2E_SERVICE_RAW_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace usbbridge::test {

using Bytes = std::vector<std::uint8_t>;

// Connected SOCK_SEQPACKET socket to "@name", or -1.
int ConnectTo(const std::string& strAddress);

// Sends request and waits (at most 10 s, a hang guard) for one reply message. False
// when the send fails, the peer hangs up, or nothing arrives.
bool Exchange(int fd, const Bytes& request, Bytes* pReply);
// Waits (at most 10 s, a hang guard) for one message: its length, 0 at the end of the
// connection, -1 when none came.
long Receive(int fd, Bytes* pMessage);
// The same, where the reply may be the service's refusal: sends, and reads the one
// message that comes, also after a broken pipe or a reset.
bool ExchangeOrRefusal(int fd, const Bytes& request, Bytes* pReply);

// Requests of the driver contract.
Bytes EnumerateRequest();
Bytes WriteRequest(const Bytes& frame);
Bytes ReadRequest(std::uint32_t nMax);
Bytes IoctlRequest(std::uint32_t dwCode, std::uint32_t nOut, const Bytes& in = {});

// Board paths of an ENUMERATE reply; false when it is malformed or failed.
bool ParseEnumerate(const Bytes& reply, std::vector<std::string>* pPaths);

// Polls cond every millisecond until it holds or the hang guard runs out.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds guard = std::chrono::seconds(20));

}  // namespace usbbridge::test

#endif
