// The names under which the host serves on the bus. Clients depend on them.
#ifndef BEK_TOOLS_BEKOBJ_HOST_BUS_NAMES_H_
#define BEK_TOOLS_BEKOBJ_HOST_BUS_NAMES_H_

namespace bek::host {

inline constexpr char kBusName[] = "BEKObj.Application";
inline constexpr char kObjectPath[] = "/BEKObj/Application";
inline constexpr char kInterface[] = "BEKObj.Application";

// Errors of SetServerTime, after BEKError::code().
inline constexpr char kErrorInvalidArgument[] = "BEKObj.Error.InvalidArgument";
inline constexpr char kErrorFailed[] = "BEKObj.Error.Failed";
// A call the host refuses: another user id on the system bus.
inline constexpr char kErrorAccessDenied[] =
    "org.freedesktop.DBus.Error.AccessDenied";
// The host has more calls waiting for a thread than it keeps.
inline constexpr char kErrorLimitsExceeded[] =
    "org.freedesktop.DBus.Error.LimitsExceeded";
// The host is shutting down.
inline constexpr char kErrorShuttingDown[] = "BEKObj.Error.ShuttingDown";

// The class identifier the host gives BEKInit (the %APPCLASSID% of the
// registration scripts).
inline constexpr char kHostClassId[] = "4F0C8E21-7B3A-4D5E-9A61-2C8B7D3E5F10";

}  // namespace bek::host

#endif  // BEK_TOOLS_BEKOBJ_HOST_BUS_NAMES_H_
