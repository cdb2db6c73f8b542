#pragma once
// The Dorv table engine for applications that embed it: the table components (sessions,
// databases, table and query components), the dataset base below them (fields, field and index
// definitions, filters, the BLOB stream), engine errors, and the start and stop of the
// components and the engine. docs/api.md is the guide.
//
// Components are used by one thread at a time (a session with its databases and tables belongs
// to the thread that uses it); sessions, databases and tables of different sessions may run on
// different threads at once.

#include <dorv/version.h>

#include <dorv/components/Components.h>
#include <dorv/components/DorvDataSet.h>
#include <dorv/components/DorvDatabase.h>
#include <dorv/components/DorvSession.h>
#include <dorv/components/DorvTable.h>
#include <dorv/components/Version.h>
#include <dorv/engine/Engine.h>
#include <dorv/engine/base/EngineError.h>
#include <dorv/platform/dataset/DatabaseError.h>
#include <dorv/platform/dataset/DataSet.h>
#include <dorv/platform/dataset/Stream.h>
