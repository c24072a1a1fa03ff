#pragma once

#include <memory>

#include "internal_types/transfer_gate.h"
#include "shared_data_manager/shared_claim_table.h"

namespace nembra {

// The transfer gate of a channel whose CAN channel other clients use too, in this process or others: the
// marks of running transfers are the broadcast and connection-mode flags of this client's entries in the
// shared address-claim table, read and written only under the table's lock (taken inside the transport
// protocol's mutex). A transfer may start from an address for which this client holds an entry and no other
// client of the CAN channel runs one of the same kind.
class SharedTransferGate final : public TransferGate {
  public:
    explicit SharedTransferGate(std::shared_ptr<SharedClaimTable> table) : table_(std::move(table)) {}

    // Refused as well when this client holds no entry for `source`, or the table's lock cannot be taken.
    bool acquire(std::uint8_t source, TransferKind kind) override;
    // Clears the mark of this client's entry for `source`, if there is one.
    void release(std::uint8_t source, TransferKind kind) override;
    bool refuses_busy_key() const override { return true; }

  private:
    std::shared_ptr<SharedClaimTable> table_;
};

}  // namespace nembra
