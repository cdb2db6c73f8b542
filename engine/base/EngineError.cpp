/*
 * Turns engine error codes into names, texts and exceptions. A sorted table gives each code its
 * text and the kinds of context that fill it; RaiseEngineError records the context in one
 * process-wide slot, and the exception's constructor builds its message from that slot through
 * EngineErrorMessage and EngineErrorText. The slot is shared by all threads and is reached only
 * under the error lock. The text functions need no lock, since they read only the constant table
 * and the context passed to them.
 */
#include "engine/base/EngineError.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "platform/os/Mutex.h"
#include "platform/os/OsError.h"

namespace dorv {

namespace {

// One listed code. `Context` names, in order, what fills each "%s" of the text:
// T table, F field, I index, M extra message, S remote server, U user, D database, O OS error number.
struct CodeEntry {
  uint16_t Code;
  const char* Name;
  // One letter is needed for each "%s" in Text, in the same order, since EngineErrorText advances
  // through both together. An empty string goes with a text that has no placeholder.
  const char* Context;
  const char* Text;
};

// Sorted by code for binary search.
constexpr CodeEntry kCodes[] = {
    {8705, "DORV_BOF", "T", "Beginning of table '%s' unexpectedly encountered"},
    {8706, "DORV_EOF", "T", "End of table '%s' unexpectedly encountered"},
    {8708, "DORV_KEYORRECDELETED", "T", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'"},
    {8709, "DORV_NOCURRREC", "T", "No current record in the table '%s'"},
    {8710, "DORV_RECNOTFOUND", "T", "Record not found in the table '%s'"},
    {8711, "DORV_ENDOFBLOB", "T", "End of blob data in the table '%s' reached prematurely"},
    {8961, "DORV_HEADERCORRUPT", "T", "Header information corrupt in the table '%s'"},
    {8962, "DORV_FILECORRUPT", "T", "Data record buffers corrupt in the table '%s'"},
    {8963, "DORV_MEMOCORRUPT", "T", "BLOB block buffers corrupt in the table '%s'"},
    {8965, "DORV_INDEXCORRUPT", "T", "Index page buffers corrupt in the table '%s'"},
    {9217, "DORV_READERR", "T", "Error reading from the table '%s'"},
    {9218, "DORV_WRITEERR", "T", "Error writing to the table '%s'"},
    {9220, "DORV_FILEDELETEFAIL", "T", "Cannot delete the table '%s'"},
    {9221, "DORV_FILENOACCESS", "T", "Error accessing header information for the table '%s'"},
    {9477, "DORV_RECTOOBIG", "T", "Maximum record size exceeded in the table '%s'"},
    {9479, "DORV_TABLEFULL", "T", "The table '%s' is full and cannot contain any more data"},
    {9482, "DORV_INTERNALLIMIT", "T", "Too many filters defined for the table '%s'"},
    {9487, "DORV_INDEXLIMIT", "T", "Maximum or minimum limits on number of indexes or fields in an index exceeded in the table '%s'"},
    {9492, "DORV_FLDLIMIT", "T", "Maximum or minimum limits on number of fields, auto-increment field value, or field size exceeded in the table '%s'"},
    {9494, "DORV_OPENBLOBLIMIT", "T", "Too many blobs opened in the table '%s'"},
    {9498, "DORV_BLOBLIMIT", "T", "Too many blob fields or invalid blob block size specified for the table '%s'"},
    {9729, "DORV_KEYVIOL", "IT", "Duplicate key found in the index '%s' of the table '%s'"},
    {9730, "DORV_MINVALERR", "FT", "The value for the field '%s' in the table '%s' is below the minimum allowable value"},
    {9731, "DORV_MAXVALERR", "FT", "The value for the field '%s' in the table '%s' is above the maximum allowable value"},
    {9732, "DORV_REQDERR", "FT", "A value must be provided for the field '%s' in the table '%s'"},
    {9985, "DORV_OUTOFRANGE", "FT", "Invalid field number or name '%s' specified for the table '%s'"},
    {9993, "DORV_PRIMARYKEYREDEFINE", "T", "A primary index is already defined for the table '%s' and cannot be added again"},
    {9998, "DORV_INVALIDBLOBOFFSET", "T", "Invalid blob offset into the table '%s' specified"},
    {10000, "DORV_INVALIDFLDTYPE", "FT", "Invalid field definition specified for the field '%s' in the table '%s'"},
    {10006, "DORV_INVALIDVCHKSTRUCT", "FT", "Invalid default, min or max validity check, or expression specified for the field '%s' in the table '%s'"},
    {10010, "DORV_INDEXNAMEREQUIRED", "T", "The secondary index name is missing or not specified for the table '%s'"},
    {10015, "DORV_INVALIDPASSWORD", "T", "Password provided for the table '%s' is invalid"},
    {10022, "DORV_INVALIDINDEXNAME", "IT", "Invalid secondary index name '%s' specified for the table '%s'"},
    {10023, "DORV_INVALIDIDXDESC", "FIT", "Invalid field number '%s' specified in the index '%s' for the table '%s'"},
    {10026, "DORV_INVALIDKEY", "IT", "Invalid key size specified in the index '%s' for the table '%s'"},
    {10027, "DORV_INDEXEXISTS", "IT", "The secondary index '%s' already exists for the table '%s'"},
    {10029, "DORV_INVALIDBLOBLEN", "T", "Invalid blob length in the table '%s'"},
    {10030, "DORV_INVALIDBLOBHANDLE", "T", "Invalid blob handle for the table '%s' specified"},
    {10031, "DORV_TABLEOPEN", "T", "The table '%s' is already in use"},
    {10038, "DORV_INVALIDFIELDNAME", "FT", "Invalid or duplicate field name '%s' specified for the table '%s'"},
    {10050, "DORV_NOSUCHFILTER", "T", "Invalid filter handle specified for the table '%s'"},
    {10051, "DORV_INVALIDFILTER", "TM", "Filter error for the table '%s' - %s"},
    {10055, "DORV_INVALIDINDEXDELETE", "T", "The primary index cannot be removed from the table '%s'"},
    {10241, "DORV_LOCKED", "T", "The table '%s' is already locked by another user"},
    {10242, "DORV_UNLOCKFAILED", "T", "Cannot unlock table or record in the table '%s'"},
    {10249, "DORV_LOCKTIMEOUT", "T", "General lock failure with the table '%s'"},
    {10253, "DORV_NEEDEXCLACCESS", "T", "The table '%s' must be opened exclusively"},
    {10258, "DORV_RECLOCKFAILED", "T", "Record in the table '%s' is in use by another user"},
    {10498, "DORV_NOTSUFFTABLERIGHTS", "T", "Insufficient rights to the table '%s', a password is required"},
    {10753, "DORV_NOTABLOB", "FT", "Invalid blob field '%s' specified for the table '%s'"},
    {10758, "DORV_NOTINITIALIZED", "", "The database engine is not initialized"},
    {11010, "DORV_OSENOENT", "T", "Table '%s' does not exist"},
    {11012, "DORV_OSEMFILE", "T", "Too many operating system files open while attempting to open the table '%s'"},
    {11013, "DORV_OSEACCES", "T", "Access denied to table '%s'"},
    {11014, "DORV_OSEBADF", "T", "Invalid operating system file handle for the table '%s'"},
    {11016, "DORV_OSENOMEM", "", "There is insufficient operating system memory available for the current operation"},
    {11017, "DORV_OSEINVMEM", "T", "Invalid length for the in-memory table '%s'"},
    {11023, "DORV_OSENODEV", "T", "Access denied to logical operating system device for the table '%s'"},
    {11025, "DORV_OSENOTSAM", "T", "The table '%s' has been moved"},
    {11047, "DORV_OSUNKNOWN", "OT", "An unknown operating system error %s occurred with the table '%s'"},
    {11276, "DORV_REMOTECOMMLOST", "S", "The connection to the database server at '%s' has been lost"},
    {11279, "DORV_REMOTEUNKNOWN", "MS", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log"},
    {11280, "DORV_REMOTECONNECT", "S", "A connection to the database server at '%s' cannot be established"},
    {11281, "DORV_REMOTENOLOGIN", "S", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins"},
    {11282, "DORV_REMOTEMAXCONNECT", "S", "A connection to the database server at '%s' cannot be established, the maximum number of connections has been reached"},
    {11283, "DORV_REMOTEADDRESSBLOCK", "S", "A connection to the database server at '%s' cannot be established, the client address is blocked"},
    {11285, "DORV_REMOTECALLBACKERR", "S", "A server callback error occurred for the database server at '%s'"},
    {11286, "DORV_REMOTEVERSION", "S", "A call to the database server at '%s' failed, the client engine version does not match the server"},
    {11287, "DORV_REMOTEINVLOGIN", "S", "A connection to the database server at '%s' cannot be established, the login information provided is invalid"},
    {11288, "DORV_REMOTENOTAUTH", "UDS", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'"},
    {11289, "DORV_REMOTENOTADMIN", "US", "The user '%s' is not authorized to perform administration functions on the database server at '%s'"},
    {11290, "DORV_REMOTEINVUSER", "", "The user name is either invalid or blank"},
    {11291, "DORV_REMOTENOUSER", "US", "The user '%s' does not exist on the database server at '%s'"},
    {11292, "DORV_REMOTEDUPUSER", "US", "The user '%s' already exists on the database server at '%s'"},
    {11293, "DORV_REMOTEINVDB", "", "The database name or directory is either invalid or blank"},
    {11294, "DORV_REMOTENODB", "DS", "The database '%s' does not exist on the database server at '%s'"},
    {11295, "DORV_REMOTEDUPDB", "DS", "The database '%s' already exists on the database server at '%s'"},
    {11296, "DORV_REMOTEINVDBUSER", "", "The database user name is either invalid or blank"},
    {11297, "DORV_REMOTENODBUSER", "UDS", "The database user '%s' does not exist for the database '%s' on the database server at '%s'"},
    {11298, "DORV_REMOTEDUPDBUSER", "UDS", "The database user '%s' already exists for the database '%s' on the database server at '%s'"},
    {11299, "DORV_REMOTEINVREQUEST", "S", "An invalid or unknown request was made to the database server at '%s'"},
    {11300, "DORV_IMPORTERROR", "TM", "An error occurred during the import into the table '%s' - %s"},
    {11301, "DORV_EXPORTERROR", "TM", "An error occurred during the export from the table '%s' - %s"},
    {11949, "DORV_SQLPARSE", "M", "SQL error - %s"},
    {12035, "DORV_OLDVERSION", "T", "The table '%s' is not the correct version"},
    {12292, "DORV_SEARCHCOLREQD", "FIT", "Invalid field '%s' specified for the index '%s' in the table '%s'"},
    {13060, "DORV_TABLEEXISTS", "T", "The table '%s' already exists"},
    {15001, "DORV_COMPRESS", "", "Error compressing data"},
    {15002, "DORV_UNCOMPRESS", "", "Error uncompressing data"},
    {15878, "DORV_CANNOTLOADLDDRV", "T", "The language driver for the table '%s' is not available or installed"},
};

constexpr const char* kUnknownErrorText = "An unknown error occurred";

// Finds the entry of a code, or null when the code is not listed. The binary search relies on the
// ascending order of kCodes: an entry added out of order could make itself or others impossible to
// find.
const CodeEntry* FindCode(uint16_t code) {
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const CodeEntry& e, uint16_t c) { return e.Code < c; });
  // lower_bound stops at the first code that is not smaller, so equality must still be tested:
  // 8707 lands on the entry for 8708 and gives null, and a code above 15878 lands on the end.
  return it != std::end(kCodes) && it->Code == code ? it : nullptr;
}

os::TMutex& ErrorLock() {
  static os::TMutex lock;
  return lock;
}

// Returns a reference into static storage, so it may be used only while the caller holds
// ErrorLock. Before the first raise it is a default-constructed context.
EngineErrorContext& LastContext() DORV_REQUIRES(ErrorLock()) {
  static EngineErrorContext context;
  return context;
}

// Makes an owned string of at most `limit` bytes. The recorded context therefore does not depend
// on the caller's text, which may be gone by the time the error is read.
std::string Cut(std::string_view s, size_t limit) {
  return std::string(s.substr(0, std::min(s.size(), limit)));
}

}  // namespace

// The view points at a string literal and stays valid for the life of the program. An unlisted
// code gives an empty view.
std::string_view EngineErrorName(uint16_t code) {
  const CodeEntry* entry = FindCode(code);
  return entry ? entry->Name : std::string_view();
}

// Copies the text and replaces each "%s" with the value that the next Context letter selects. For
// 9729 the letters are "IT", so index ByName and table Orders give "Duplicate key found in the
// index 'ByName' of the table 'Orders'". An empty context value leaves empty quotes.
std::string EngineErrorText(const EngineErrorContext& c) {
  const CodeEntry* entry = FindCode(c.Code);
  if (!entry) return kUnknownErrorText;
  std::string text;
  const char* context = entry->Context;
  for (const char* p = entry->Text; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      // Steps to the next letter for every placeholder, without a test for the end of the string;
      // this is why Context and Text must agree in the table.
      switch (*context++) {
        case 'T': text += c.TableName; break;
        case 'F': text += c.FieldName; break;
        case 'I': text += c.IndexName; break;
        case 'M': text += c.Message; break;
        case 'S': text += c.RemoteServer; break;
        case 'U': text += c.UserName; break;
        case 'D': text += c.DatabaseName; break;
        // The only value that is a number, used by DORV_OSUNKNOWN to show the system error that
        // has no code of its own.
        case 'O': text += std::to_string(c.OSErrorCode); break;
      }
      // Skips the '%'; the loop's own increment then skips the 's'. Inserted values are never
      // scanned again, so a table name that contains "%s" appears as it is.
      ++p;
    } else {
      text += *p;
    }
  }
  // The limit applies to the finished text, after the values are in, so long names can cost the
  // end of the sentence.
  if (text.size() > kMaxErrorTextLength) text.resize(kMaxErrorTextLength);
  return text;
}

// The prefix is added after the text has been cut, so the whole message can be longer than
// kMaxErrorTextLength: by 25 characters for a four-digit code.
std::string EngineErrorMessage(const EngineErrorContext& c) {
  return "Dorv Engine Error # " + std::to_string(c.Code) + " " + EngineErrorText(c);
}

// The base class receives the complete formatted message, while ErrorMessage holds only the extra
// message that fills the 'M' places. The separate fields let a handler act on the code or the
// table without parsing the text.
EDorvEngineError::EDorvEngineError(const EngineErrorContext& c)
    : EDatabaseError(EngineErrorMessage(c)),
      ErrorCode(c.Code),
      OSErrorCode(c.OSErrorCode),
      SocketErrorCode(c.SocketErrorCode),
      ErrorRemoteServer(c.RemoteServer),
      ErrorUserName(c.UserName),
      ErrorDatabaseName(c.DatabaseName),
      ErrorTableName(c.TableName),
      ErrorFieldName(c.FieldName),
      ErrorIndexName(c.IndexName),
      ErrorMessage(c.Message) {}

// Records the error as the last one and throws it; it never returns normally. An unlisted code is
// thrown too, with the unknown-error text but its own number.
void RaiseEngineError(uint16_t code, const TErrorContext& context) {
  // The OS numbers are read first: nothing below may disturb them.
  const int osError = os::LastOSError();
  const int socketError = os::LastSocketError();
  os::TLockGuard guard(ErrorLock());
  EngineErrorContext& c = LastContext();
  // Resets the whole slot first, so that nothing of the previous error can remain in a member that
  // is not assigned below.
  c = EngineErrorContext();
  c.Code = code;
  c.OSErrorCode = osError;
  c.SocketErrorCode = socketError;
  // Each value is cut on its own, before the text is built, so one very long name cannot use up
  // the room of the others.
  c.RemoteServer = Cut(context.remoteServer, kMaxErrorContextLength);
  c.UserName = Cut(context.user, kMaxErrorContextLength);
  c.DatabaseName = Cut(context.database, kMaxErrorContextLength);
  c.TableName = Cut(context.table, kMaxErrorContextLength);
  c.FieldName = Cut(context.field, kMaxErrorContextLength);
  c.IndexName = Cut(context.index, kMaxErrorContextLength);
  c.Message = Cut(context.message, kMaxErrorContextLength);
  // The exception is built while the lock is held, so a concurrent raise cannot change its context.
  throw EDorvEngineError(c);
}

// Returns a copy, made before the guard releases the lock. The slot is not kept per thread: a
// raise in another thread may already have replaced the error the caller has in mind, so a handler
// that holds the exception should read the exception's own fields.
EngineErrorContext LastEngineError() {
  os::TLockGuard guard(ErrorLock());
  return LastContext();
}

// Gives every exception an engine code, so that callers can report one kind of number.
uint16_t ErrorCodeOf(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for other types instead of throwing, and it also
  // accepts classes derived from EDorvEngineError.
  if (auto* engineError = dynamic_cast<const EDorvEngineError*>(&e)) return engineError->ErrorCode;
  // Any other exception, std::bad_alloc for example, falls back to the unknown code; its own text
  // is not carried over.
  return DORV_OSUNKNOWN;
}

// Reduces system error numbers to the engine's codes. Several numbers can share one code: 2 and 3
// both report that the table does not exist, and 5, 32 and 65 all report denied access. The
// original number cannot be recovered from the result.
uint16_t MapOSError(int osErrorNumber) {
  switch (osErrorNumber) {
    case 2:
    case 3: return DORV_OSENOENT;
    case 4: return DORV_OSEMFILE;
    case 5:
    case 32:
    case 65: return DORV_OSEACCES;
    case 6: return DORV_OSEBADF;
    case 8: return DORV_OSENOMEM;
    case 15: return DORV_OSENODEV;
    case 17: return DORV_OSENOTSAM;
    // The text of this code has an 'O' place, so the number lost here can still reach the user
    // through OSErrorCode, which RaiseEngineError reads for itself.
    default: return DORV_OSUNKNOWN;
  }
}

// Uses the calling moment's system error, so call it directly after the failed operation. When the
// result goes to RaiseEngineError the number is read a second time there, and a system call in
// between could make the code and the recorded number disagree.
uint16_t MapOSError() { return MapOSError(os::LastOSError()); }

}  // namespace dorv
