#pragma once
// The steps that turn a type-checked filter tree into one that a filter can build its bitmap
// from: normalising the root, preparing (constants folded and converted, string comparison nodes
// with partial length and case options, LIKE prefixes as string comparisons), analysing which
// nodes indexes can serve (levels and key estimates) and ordering AND chains cheapest first.
//
// The functions hold no state. Trees are pooled nodes (ExpToken.h) owned by the caller; analysis
// reads the table's indexes through TFilterIndexes on the cursor's thread.

#include <cstdint>

#include "engine/expr/ExpToken.h"

namespace dorv {

class TFilterIndexes;

// Optimisation levels of a node.
inline constexpr uint8_t kLevelRecords = 0;  // record by record
inline constexpr uint8_t kLevelPartial = 1;  // an AND with one side from indexes
inline constexpr uint8_t kLevelIndex = 2;    // wholly from indexes

// A node estimated above this share of the live records is deferred under the limit option.
inline constexpr double kDeferShare = 0.9;

// Whether the subtree reads the record (a column, a sub-select, a function of the cursor).
bool HasColumnReference(const TExpToken* node);

// A deep copy of a tree, every node from the pool; parents are set.
TExpToken* CloneNodeTree(const TExpToken* node);

// A comparison at the root (or below NOT nodes at the root) with the column on the right gets its
// operands exchanged and its operator mirrored.
void NormaliseFilterRoot(TExpToken* root);

// A prepared copy of the tree; the caller owns it.
TExpToken* PrepareFilterTree(const TExpToken& tree, bool noPartialCompare, bool caseInsensitive, uint16_t sortId,
                             uint16_t languageId);

// The column whose index can serve `operand`: the column itself, or with the case-insensitive
// flag the argument of UPPER(column). Null when there is none.
const TExpToken* IndexedColumn(const TExpToken& operand, bool caseInsensitive);

// Sets OptimisationLevel, Deferred, EstimatedKeys and EstimatedCost of the subtree's nodes and
// answers the level of the node. AND nodes put an index-based side on the left.
uint8_t AnalyseFilterNode(TFilterIndexes& indexes, TExpToken& node, bool estimate, bool limit);

// In every chain of AND nodes the best condition goes first (into the leftmost place).
void OrderConjunctions(TExpToken* node);

}  // namespace dorv
