// SSH message numbers and protocol reason codes (RFC 4250 section 4, RFC 8308).
#pragma once

#include <cstdint>

namespace ssh {

// Transport layer generic (1..19).
inline constexpr uint8_t kMsgDisconnect = 1;
inline constexpr uint8_t kMsgIgnore = 2;
inline constexpr uint8_t kMsgUnimplemented = 3;
inline constexpr uint8_t kMsgDebug = 4;
inline constexpr uint8_t kMsgServiceRequest = 5;
inline constexpr uint8_t kMsgServiceAccept = 6;
inline constexpr uint8_t kMsgExtInfo = 7;
inline constexpr uint8_t kMsgNewCompress = 8;

// Algorithm negotiation (20..29).
inline constexpr uint8_t kMsgKexInit = 20;
inline constexpr uint8_t kMsgNewKeys = 21;

// Key-exchange method specific (30..49): the numbers are reused by every method.
inline constexpr uint8_t kMsgKexDhInit = 30;
inline constexpr uint8_t kMsgKexDhReply = 31;
inline constexpr uint8_t kMsgKexEcdhInit = 30;
inline constexpr uint8_t kMsgKexEcdhReply = 31;

// User authentication generic (50..59).
inline constexpr uint8_t kMsgUserauthRequest = 50;
inline constexpr uint8_t kMsgUserauthFailure = 51;
inline constexpr uint8_t kMsgUserauthSuccess = 52;
inline constexpr uint8_t kMsgUserauthBanner = 53;

// User authentication method specific (60..79): the meaning depends on the method in use.
inline constexpr uint8_t kMsgUserauthPkOk = 60;
inline constexpr uint8_t kMsgUserauthPasswdChangereq = 60;
inline constexpr uint8_t kMsgUserauthInfoRequest = 60;
inline constexpr uint8_t kMsgUserauthInfoResponse = 61;

// Connection protocol generic (80..89).
inline constexpr uint8_t kMsgGlobalRequest = 80;
inline constexpr uint8_t kMsgRequestSuccess = 81;
inline constexpr uint8_t kMsgRequestFailure = 82;

// Channel related (90..127).
inline constexpr uint8_t kMsgChannelOpen = 90;
inline constexpr uint8_t kMsgChannelOpenConfirmation = 91;
inline constexpr uint8_t kMsgChannelOpenFailure = 92;
inline constexpr uint8_t kMsgChannelWindowAdjust = 93;
inline constexpr uint8_t kMsgChannelData = 94;
inline constexpr uint8_t kMsgChannelExtendedData = 95;
inline constexpr uint8_t kMsgChannelEof = 96;
inline constexpr uint8_t kMsgChannelClose = 97;
inline constexpr uint8_t kMsgChannelRequest = 98;
inline constexpr uint8_t kMsgChannelSuccess = 99;
inline constexpr uint8_t kMsgChannelFailure = 100;

// SSH_MSG_DISCONNECT reason codes (RFC 4250 section 4.2.2).
inline constexpr uint32_t kDisconnectHostNotAllowedToConnect = 1;
inline constexpr uint32_t kDisconnectProtocolError = 2;
inline constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
inline constexpr uint32_t kDisconnectReserved = 4;
inline constexpr uint32_t kDisconnectMacError = 5;
inline constexpr uint32_t kDisconnectCompressionError = 6;
inline constexpr uint32_t kDisconnectServiceNotAvailable = 7;
inline constexpr uint32_t kDisconnectProtocolVersionNotSupported = 8;
inline constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;
inline constexpr uint32_t kDisconnectConnectionLost = 10;
inline constexpr uint32_t kDisconnectByApplication = 11;
inline constexpr uint32_t kDisconnectTooManyConnections = 12;
inline constexpr uint32_t kDisconnectAuthCancelledByUser = 13;
inline constexpr uint32_t kDisconnectNoMoreAuthMethodsAvailable = 14;
inline constexpr uint32_t kDisconnectIllegalUserName = 15;

// SSH_MSG_CHANNEL_OPEN_FAILURE reason codes (RFC 4250 section 4.3).
inline constexpr uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr uint32_t kOpenConnectFailed = 2;
inline constexpr uint32_t kOpenUnknownChannelType = 3;
inline constexpr uint32_t kOpenResourceShortage = 4;

// SSH_MSG_CHANNEL_EXTENDED_DATA data type codes (RFC 4250 section 4.4).
inline constexpr uint32_t kExtendedDataStderr = 1;

}  // namespace ssh
