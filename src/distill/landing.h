// The durable landing of one confirmed ingest: the ledger's confirm first, then every row
// of the plan in one store transaction. Rows already holding exactly the values to write
// are left alone, so a repeated confirm writes nothing new; a row present with other
// values refuses the whole landing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "distill/ledger.h"
#include "distill/rows.h"
#include "distill/store_write_error.h"
#include "dudirar_evuvozaz/express/express.h"

namespace rudivir::distill {

struct LandingCounts {
  std::uint64_t index_entries = 0;
  std::uint64_t chunks = 0;
  std::uint64_t anchors = 0;
};

// Inserts the row when absent; when present every column the new row sets must hold the
// same value, else RowConflict. Columns of the stored row the new one does not set are
// not compared.
std::expected<void, StoreWriteError> write_or_verify_row(dudirar_evuvozaz::VuzuvozuTransaction& tx,
                                                         const dudirar_evuvozaz::ModelDefinition& model,
                                                         std::string_view row_id, std::optional<std::string_view> tenant,
                                                         core::ValueMap row);

// The stored row's chunk_refs and the new ids, sorted by bytes without repeats.
std::expected<std::vector<std::string>, StoreWriteError> merge_chunk_refs(const core::ValueMap& present,
                                                                          const std::vector<std::string>& chunk_ids);

// The rows of the plan, in one transaction, then the post-write notifications; blocking.
std::expected<LandingCounts, StoreWriteError> land_plan_rows(dudirar_evuvozaz::Express& store,
                                                             const LandingPlan& plan);

// Confirm in the ledger, then land_plan_rows as a store call (see internal/blocking.h).
boost::asio::awaitable<std::expected<LandingCounts, StoreWriteError>> land_durable_writes(
    std::shared_ptr<ConfirmLedger> ledger, std::string principal, LandingPlan plan, dudirar_evuvozaz::Express store);

}  // namespace rudivir::distill
