#pragma once
// Engine errors: every failure inside the table engine is raised as one exception class,
// EDorvEngineError, carrying a numeric code, the context it happened in, and a message built from
// both. The last raised error is kept process-wide under one lock, so concurrent raises never mix
// their contexts.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "platform/dataset/DatabaseError.h"

namespace dorv {

// Engine error codes.
inline constexpr uint16_t DORV_BOF = 8705;
inline constexpr uint16_t DORV_EOF = 8706;
inline constexpr uint16_t DORV_KEYORRECDELETED = 8708;
inline constexpr uint16_t DORV_NOCURRREC = 8709;
inline constexpr uint16_t DORV_RECNOTFOUND = 8710;
inline constexpr uint16_t DORV_ENDOFBLOB = 8711;
inline constexpr uint16_t DORV_HEADERCORRUPT = 8961;
inline constexpr uint16_t DORV_FILECORRUPT = 8962;
inline constexpr uint16_t DORV_MEMOCORRUPT = 8963;
inline constexpr uint16_t DORV_INDEXCORRUPT = 8965;
inline constexpr uint16_t DORV_READERR = 9217;
inline constexpr uint16_t DORV_WRITEERR = 9218;
inline constexpr uint16_t DORV_FILEDELETEFAIL = 9220;
inline constexpr uint16_t DORV_FILENOACCESS = 9221;
inline constexpr uint16_t DORV_RECTOOBIG = 9477;
inline constexpr uint16_t DORV_TABLEFULL = 9479;
inline constexpr uint16_t DORV_INTERNALLIMIT = 9482;
inline constexpr uint16_t DORV_INDEXLIMIT = 9487;
inline constexpr uint16_t DORV_FLDLIMIT = 9492;
inline constexpr uint16_t DORV_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t DORV_BLOBLIMIT = 9498;
inline constexpr uint16_t DORV_KEYVIOL = 9729;
inline constexpr uint16_t DORV_MINVALERR = 9730;
inline constexpr uint16_t DORV_MAXVALERR = 9731;
inline constexpr uint16_t DORV_REQDERR = 9732;
inline constexpr uint16_t DORV_OUTOFRANGE = 9985;
inline constexpr uint16_t DORV_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t DORV_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t DORV_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t DORV_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t DORV_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t DORV_INVALIDPASSWORD = 10015;
inline constexpr uint16_t DORV_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t DORV_INVALIDIDXDESC = 10023;
inline constexpr uint16_t DORV_INVALIDKEY = 10026;
inline constexpr uint16_t DORV_INDEXEXISTS = 10027;
inline constexpr uint16_t DORV_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t DORV_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t DORV_TABLEOPEN = 10031;
inline constexpr uint16_t DORV_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t DORV_NOSUCHFILTER = 10050;
inline constexpr uint16_t DORV_INVALIDFILTER = 10051;
inline constexpr uint16_t DORV_INVALIDINDEXDELETE = 10055;
inline constexpr uint16_t DORV_LOCKED = 10241;
inline constexpr uint16_t DORV_UNLOCKFAILED = 10242;
inline constexpr uint16_t DORV_LOCKTIMEOUT = 10249;
inline constexpr uint16_t DORV_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t DORV_RECLOCKFAILED = 10258;
inline constexpr uint16_t DORV_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t DORV_NOTABLOB = 10753;
inline constexpr uint16_t DORV_NOTINITIALIZED = 10758;
inline constexpr uint16_t DORV_OSENOENT = 11010;
inline constexpr uint16_t DORV_OSEMFILE = 11012;
inline constexpr uint16_t DORV_OSEACCES = 11013;
inline constexpr uint16_t DORV_OSEBADF = 11014;
inline constexpr uint16_t DORV_OSENOMEM = 11016;
inline constexpr uint16_t DORV_OSEINVMEM = 11017;
inline constexpr uint16_t DORV_OSENODEV = 11023;
inline constexpr uint16_t DORV_OSENOTSAM = 11025;
inline constexpr uint16_t DORV_OSUNKNOWN = 11047;
inline constexpr uint16_t DORV_REMOTECOMMLOST = 11276;
inline constexpr uint16_t DORV_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t DORV_REMOTECONNECT = 11280;
inline constexpr uint16_t DORV_REMOTENOLOGIN = 11281;
inline constexpr uint16_t DORV_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t DORV_REMOTEADDRESSBLOCK = 11283;
inline constexpr uint16_t DORV_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t DORV_REMOTEVERSION = 11286;
inline constexpr uint16_t DORV_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t DORV_REMOTENOTAUTH = 11288;
inline constexpr uint16_t DORV_REMOTENOTADMIN = 11289;
inline constexpr uint16_t DORV_REMOTEINVUSER = 11290;
inline constexpr uint16_t DORV_REMOTENOUSER = 11291;
inline constexpr uint16_t DORV_REMOTEDUPUSER = 11292;
inline constexpr uint16_t DORV_REMOTEINVDB = 11293;
inline constexpr uint16_t DORV_REMOTENODB = 11294;
inline constexpr uint16_t DORV_REMOTEDUPDB = 11295;
inline constexpr uint16_t DORV_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t DORV_REMOTENODBUSER = 11297;
inline constexpr uint16_t DORV_REMOTEDUPDBUSER = 11298;
inline constexpr uint16_t DORV_REMOTEINVREQUEST = 11299;
inline constexpr uint16_t DORV_IMPORTERROR = 11300;
inline constexpr uint16_t DORV_EXPORTERROR = 11301;
inline constexpr uint16_t DORV_SQLPARSE = 11949;
inline constexpr uint16_t DORV_OLDVERSION = 12035;
inline constexpr uint16_t DORV_SEARCHCOLREQD = 12292;
inline constexpr uint16_t DORV_TABLEEXISTS = 13060;
inline constexpr uint16_t DORV_COMPRESS = 15001;
inline constexpr uint16_t DORV_UNCOMPRESS = 15002;
inline constexpr uint16_t DORV_CANNOTLOADLDDRV = 15878;

// Longest context string kept, and longest code text in a message.
inline constexpr size_t kMaxErrorContextLength = 255;
inline constexpr size_t kMaxErrorTextLength = 254;

// The context of one raised error.
struct EngineErrorContext {
  uint16_t Code = 0;
  int32_t OSErrorCode = 0;
  int32_t SocketErrorCode = 0;
  std::string RemoteServer;
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;
  std::string IndexName;
  std::string Message;
};

class EDorvEngineError : public EDatabaseError {
 public:
  explicit EDorvEngineError(const EngineErrorContext& context);

  uint16_t ErrorCode;
  int32_t OSErrorCode;
  int32_t SocketErrorCode;
  std::string ErrorRemoteServer;
  std::string ErrorUserName;
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ErrorFieldName;
  std::string ErrorIndexName;
  std::string ErrorMessage;
};

// The name of a code ("DORV_KEYVIOL"), or empty for a code that is not listed.
std::string_view EngineErrorName(uint16_t code);

// The code's text filled from the context and cut to its first 254 characters.
std::string EngineErrorText(const EngineErrorContext& context);

// "Dorv Engine Error # <code> <text>".
std::string EngineErrorMessage(const EngineErrorContext& context);

// The context strings of a raise, each optional: RaiseEngineError(code, {.table = name}).
struct TErrorContext {
  std::string_view remoteServer = {};
  std::string_view user = {};
  std::string_view database = {};
  std::string_view table = {};
  std::string_view field = {};
  std::string_view index = {};
  std::string_view message = {};
};

// Records the code, the thread's last OS and socket error numbers and the context strings (each
// cut to 255 characters) as the process-wide last error, and raises an EDorvEngineError for it.
[[noreturn]] void RaiseEngineError(uint16_t code, const TErrorContext& context = {});

// Raises the engine error -rc when a low-level result code rc is negative.
inline void RaiseIfFailed(int32_t rc, const TErrorContext& context = {}) {
  if (rc < 0) RaiseEngineError(uint16_t(-rc), context);
}

// The last raised error, read under the error lock.
EngineErrorContext LastEngineError();

// The engine code of an exception: its ErrorCode for an engine error, else DORV_OSUNKNOWN.
uint16_t ErrorCodeOf(const std::exception& e);

// The engine code for the thread's last operating-system error number.
uint16_t MapOSError();
uint16_t MapOSError(int osErrorNumber);

}  // namespace dorv
