// The mail service's entry points and records: the published Simple MAPI and CMC shapes.
#pragma once

#include <cstdint>

// Simple MAPI ------------------------------------------------------------------

using LHANDLE = unsigned long;
using FLAGS = unsigned long;

// A recipient (or the originator). ulRecipClass: 0 originator, 1 To, 2 Cc,
// 3 Bcc. lpszAddress may be null; "SMTP:" before an address is accepted.
struct MapiRecipDesc {
  unsigned long ulReserved;
  unsigned long ulRecipClass;
  char* lpszName;
  char* lpszAddress;
  unsigned long ulEIDSize;
  void* lpEntryID;
};

// An attached file: lpszPathName is read; lpszFileName is the title shown.
struct MapiFileDesc {
  unsigned long ulReserved;
  unsigned long flFlags;
  unsigned long nPosition;
  char* lpszPathName;
  char* lpszFileName;
  void* lpFileType;
};

struct MapiMessage {
  unsigned long ulReserved;
  char* lpszSubject;
  char* lpszNoteText;
  char* lpszMessageType;
  char* lpszDateReceived;
  char* lpszConversationID;
  FLAGS flFlags;
  MapiRecipDesc* lpOriginator;
  unsigned long nRecipCount;
  MapiRecipDesc* lpRecips;
  unsigned long nFileCount;
  MapiFileDesc* lpFiles;
};

inline constexpr unsigned long SUCCESS_SUCCESS = 0;
inline constexpr unsigned long MAPI_USER_ABORT = 1;
inline constexpr unsigned long MAPI_E_FAILURE = 2;
inline constexpr unsigned long MAPI_E_LOGIN_FAILURE = 3;
inline constexpr unsigned long MAPI_E_INSUFFICIENT_MEMORY = 5;
inline constexpr unsigned long MAPI_E_ATTACHMENT_NOT_FOUND = 11;
inline constexpr unsigned long MAPI_E_UNKNOWN_RECIPIENT = 14;
inline constexpr unsigned long MAPI_E_INVALID_MESSAGE = 17;
inline constexpr unsigned long MAPI_E_INVALID_SESSION = 19;
inline constexpr unsigned long MAPI_E_INVALID_RECIPS = 25;

inline constexpr FLAGS MAPI_LOGON_UI = 0x1;
inline constexpr FLAGS MAPI_NEW_SESSION = 0x2;

extern "C" {
using MapiLogonFunction = unsigned long (*)(unsigned long, const char*, const char*, FLAGS,
                                            unsigned long, LHANDLE*);
using MapiLogoffFunction = unsigned long (*)(LHANDLE, unsigned long, FLAGS, unsigned long);
using MapiSendMailFunction = unsigned long (*)(LHANDLE, unsigned long, MapiMessage*, FLAGS,
                                               unsigned long);
using MapiResolveNameFunction = unsigned long (*)(LHANDLE, unsigned long, const char*, FLAGS,
                                                  unsigned long, MapiRecipDesc**);
using MapiFreeBufferFunction = unsigned long (*)(void*);
}

// CMC ---------------------------------------------------------------------------

using CMC_return_code = std::uint32_t;
using CMC_session_id = unsigned long;
using CMC_flags = std::uint32_t;
using CMC_enum = std::uint32_t;
using CMC_ui_id = unsigned long;
using CMC_string = char*;

struct CMC_time {
  std::int32_t second, minute, hour, day, month, year;
  std::int8_t isdst;
  std::int16_t tmzone;
};

struct CMC_extension {
  std::uint32_t item_code;
  std::uint32_t item_data;
  void* item_reference;
  CMC_flags extension_flags;
};

struct CMC_counted_string {
  std::uint32_t length;
  char string[1];
};

// A recipient; role 0 To, 1 Cc, 2 Bcc. The last record of an array carries
// CMC_RECIP_LAST_ELEMENT in recip_flags.
struct CMC_recipient {
  CMC_string name;
  CMC_enum name_type;
  CMC_string address;
  CMC_enum role;
  CMC_flags recip_flags;
  CMC_extension* recip_extensions;
};

// An attached file; the last record carries CMC_ATT_LAST_ELEMENT.
struct CMC_attachment {
  CMC_string attach_title;
  char* attach_type;
  CMC_string attach_filename;
  CMC_flags attach_flags;
  CMC_extension* attach_extensions;
};

struct CMC_message {
  CMC_counted_string* message_reference;
  CMC_string message_type;
  CMC_string subject;
  CMC_time time_sent;
  CMC_string text_note;
  CMC_recipient* recipients;
  CMC_attachment* attachments;
  CMC_flags message_flags;
  CMC_extension* message_extensions;
};

inline constexpr CMC_return_code CMC_SUCCESS = 0;
inline constexpr CMC_return_code CMC_E_FAILURE = 8;
inline constexpr CMC_return_code CMC_E_INSUFFICIENT_MEMORY = 9;
inline constexpr CMC_return_code CMC_E_INVALID_PARAMETER = 16;
inline constexpr CMC_return_code CMC_E_INVALID_SESSION_ID = 17;
inline constexpr CMC_return_code CMC_E_LOGON_FAILURE = 19;
inline constexpr CMC_return_code CMC_E_NOT_SUPPORTED = 23;
inline constexpr CMC_return_code CMC_E_ATTACHMENT_NOT_FOUND = 2;

inline constexpr CMC_flags CMC_RECIP_LAST_ELEMENT = 0x80000000u;
inline constexpr CMC_flags CMC_ATT_LAST_ELEMENT = 0x80000000u;
inline constexpr CMC_enum CMC_ROLE_TO = 0;
inline constexpr CMC_enum CMC_ROLE_CC = 1;
inline constexpr CMC_enum CMC_ROLE_BCC = 2;

extern "C" {
using CmcLogonFunction = CMC_return_code (*)(const char* service, const char* user,
                                             const char* password, const void* character_set,
                                             CMC_ui_id ui_id, std::uint16_t caller_version,
                                             CMC_flags flags, CMC_session_id* session,
                                             CMC_extension* extensions);
using CmcLogoffFunction = CMC_return_code (*)(CMC_session_id session, CMC_ui_id ui_id,
                                              CMC_flags flags, CMC_extension* extensions);
using CmcSendFunction = CMC_return_code (*)(CMC_session_id session, CMC_message* message,
                                            CMC_flags flags, CMC_ui_id ui_id,
                                            CMC_extension* extensions);
using CmcLookUpFunction = CMC_return_code (*)(CMC_session_id session, CMC_recipient* recipient_in,
                                              CMC_flags flags, CMC_ui_id ui_id,
                                              std::uint32_t* count, CMC_recipient** recipient_out,
                                              CMC_extension* extensions);
using CmcFreeFunction = CMC_return_code (*)(void* memory);
}

// Profile keys of section "Mail" (or of the section named by the logon
// profile) that the service delivers with:
//   SMTPServer   host[:port], or smtp://host[:port] / smtps://host[:port] (TLS from the
//                first byte, default port 465)
//   SMTPSender   envelope sender address (required)
//   SMTPFrom     display form for the "From:" header (optional)
//   SMTPUser, SMTPPassword   credentials: STARTTLS is required, then AUTH (optional;
//                a logon password replaces SMTPPassword)
//   SMTPCAFile   extra trusted CA certificates (PEM) for TLS
//   SMTPOutbox   folder for undelivered messages (optional)
