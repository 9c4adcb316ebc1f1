// The simulated driver service run inside the calling process, on threads of its
// own: the same service code as usbbridged, for host programs and tests that want
// boards without starting a daemon. Built as the library target usbbridged_service.
#ifndef USBBRIDGE_SERVICE_EMBEDDED_H
#define USBBRIDGE_SERVICE_EMBEDDED_H

#include <memory>
#include <string>

namespace usbbridge::service {

class EmbeddedService {
public:
    // Starts serving the boards that spec describes (the syntax of usbbridged's board
    // arguments; see DefaultSpec). With bRealTimeClock simulated time also advances by
    // real time (usbbridged's default); otherwise by the frames only. The addresses
    // are under strPrefix (usbbridged --namespace). Null, with a message in *pError,
    // when the spec is wrong or the service address is taken. With strCapture every
    // board's bus is captured to that file or FIFO (usbbridged --capture); refused,
    // with the reason, as usbbridged refuses it. Its messages and, when the service
    // stops, its counts go to stderr behind strProgram + ": ". With
    // bCaptureWaitsForReader (a run that does its work and exits) a capture FIFO that
    // no reader has open yet is waited for before the boards start, up to
    // capture::FIFO_READER_WAIT, and refused when no reader came.
    static std::unique_ptr<EmbeddedService> Start(const std::string& spec, std::string* pError,
                                                  bool bRealTimeClock = true,
                                                  const std::string& strPrefix = "@usbbridge",
                                                  const std::string& strCapture = {},
                                                  const std::string& strProgram = "usbbridge",
                                                  bool bCaptureWaitsForReader = false);

    // True when spec is a board list that Start takes; otherwise false, with the fault
    // in *pError.
    static bool CheckSpec(const std::string& spec, std::string* pError);

    // One board: 0x50 a 256-byte EEPROM with a one-byte sub-address, 0x54 a 32 KiB
    // EEPROM with a two-byte sub-address, 0x20 a register file, 0x60 an ISP target.
    static const char* DefaultSpec();

    // Stops serving and joins the service's threads.
    virtual ~EmbeddedService() = default;

protected:
    EmbeddedService() = default;
};

}  // namespace usbbridge::service

#endif
