#include "engine/storage/DataDirectory.h"

#include <utility>

namespace dorv {

TDataDirectory::TDataDirectory(TDataSession* session, std::string databaseName, std::string path, bool inMemory)
    : session_(session), databaseName_(std::move(databaseName)), path_(std::move(path)), inMemory_(inMemory) {}

TDataDirectory::~TDataDirectory() = default;

}  // namespace dorv
