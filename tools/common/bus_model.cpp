/*
 * Builds a running picture of each CAN channel from the frames passed to on_frame, and copies it
 * out on demand through snapshot. Each frame adds to the channel's bit and frame counters and to
 * the row of its source address. Transport-protocol frames also go to the channel's TpMonitor.
 * Every frame, and every transfer that completes, then passes through on_message, which keeps the
 * row for each PGN and source, its decoded text, the address claims and the active DM1 codes.
 * on_claim moves NAMEs between the by-address map and the by-NAME map as claims win or lose.
 * snapshot expires idle transfers before it copies the rows, and it fills each rate for the
 * snapshot's time.
 */
#include "bus_model.h"

#include <algorithm>

#include "address_claim/ac_frames.h"
#include "driver_abi/can_wire_time.h"
#include "internal_types/j1939_message.h"

namespace nembra::tools {

// The time's 100 ms slot number picks one of ten ring entries. The double modulo keeps the index
// in 0..9 for negative times too: time -150000 gives slot -1, then -1 % 10 = -1, and (-1 + 10) %
// 10 = 9.
void RateCounter::add(std::int64_t time_us, std::uint64_t amount) {
    const std::int64_t slot = time_us / kSlotUs;
    const std::size_t index = static_cast<std::size_t>(((slot % 10) + 10) % 10);
    // Slots 3 and 13 share index 3, so an entry still holding an older slot's count is taken over
    // and restarted at zero rather than added to.
    if (slot_of_[index] != slot) {
        slot_of_[index] = slot;
        counts_[index] = 0;
    }
    counts_[index] += amount;
}

// Entries from older slots, or from slots later than now, are skipped rather than cleared, so the
// method stays const. At now 1250000 µs, now_slot is 12 and the entries for slots 3 to 12 are
// summed.
std::uint64_t RateCounter::last_second(std::int64_t now_us) const {
    const std::int64_t now_slot = now_us / kSlotUs;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        // The slot of `now` and the nine before it: ten slots of 100 ms.
        if (slot_of_[i] <= now_slot && slot_of_[i] > now_slot - 10) sum += counts_[i];
    }
    return sum;
}

const char* node_state_text(NodeState state) {
    switch (state) {
        case NodeState::Seen:
            return "seen";
        case NodeState::Claimed:
            return "claimed";
        case NodeState::Lost:
            return "lost";
        case NodeState::CannotClaim:
            return "cannot claim";
    }
    // Reached only for a value outside the four enumerators.
    return "seen";
}

void BusModel::add_channel(std::int32_t can_channel, std::int32_t bit_rate) {
    // operator[] creates the channel if needed; a channel first met in on_frame is created with
    // bit rate 0, and no load percent is computed for it.
    channels_[can_channel].bit_rate = bit_rate;
}

void BusModel::on_frame(std::int32_t can_channel, std::uint8_t priority, std::uint32_t pgn,
                        std::uint8_t source, std::uint8_t destination, std::span<const std::uint8_t> data,
                        std::int64_t time_us) {
    Channel& channel = channels_[can_channel];
    // The identifier is rebuilt so that frame_bits can give the frame's length on the wire, and
    // the bit counter feeds the load figure.
    const std::uint32_t identifier = build_identifier(priority, pgn, source, destination);
    channel.bits.add(time_us, can_wire::frame_bits(identifier, true, data));
    channel.frames.add(time_us);

    Node& node = channel.by_address[source];
    // A zero frame count marks a node that was just created, so its channel, address and
    // first-seen time are set once.
    if (node.row.frames == 0) {
        node.row.can_channel = can_channel;
        node.row.address = source;
        node.row.first_seen_us = time_us;
    }
    // Must be read before last_seen_us is overwritten. It keeps the time of the address's frame
    // before this one (this frame's own time on the first), and on_claim uses it to judge whether
    // the holder still defends the address.
    node.previous_seen_us = node.row.frames == 0 ? time_us : node.row.last_seen_us;
    ++node.row.frames;
    node.row.last_seen_us = time_us;
    node.rate.add(time_us);

    // The monitor reports each transfer it ends, complete or aborted, and on_ended records it.
    if (pgn == kPgnTpCm || pgn == kPgnTpDt) {
        for (const TpTransfer& transfer :
             channel.monitor.handle({pgn, priority, source, destination, data, time_us})) {
            on_ended(can_channel, channel, transfer, time_us);
        }
    }
    // The frame itself is still recorded under its own PGN with an empty transport, TP frames
    // included.
    on_message(can_channel, channel, pgn, source, destination, data, "", time_us);
}

void BusModel::on_message(std::int32_t can_channel, Channel& channel, std::uint32_t pgn, std::uint8_t source,
                          std::uint8_t destination, std::span<const std::uint8_t> data, const char* transport,
                          std::int64_t time_us) {
    // One row per PGN and source pair; the destination, data, transport and decoded text describe
    // the last message only.
    Pgn& entry = channel.pgns[{pgn, source}];
    entry.row.can_channel = can_channel;
    entry.row.pgn = pgn;
    entry.row.source = source;
    entry.row.destination = destination;
    ++entry.row.messages;
    entry.row.last_seen_us = time_us;
    entry.row.last_data.assign(data.begin(), data.end());
    entry.row.transport = transport;
    entry.rate.add(time_us);
    // Cleared before decoding, so a message that cannot be decoded leaves an empty string rather
    // than the previous text.
    entry.row.decoded.clear();
    if (std::optional<Decoded> decoded = decode_message(pgn, data)) {
        // In one line the parameters that hold a value come first; those not sent are left out unless none
        // holds one.
        std::stable_partition(
            decoded->parameters.begin(), decoded->parameters.end(),
            [](const ParameterValue& p) { return p.state == ParameterValue::State::Valid; });
        // After the partition, a Valid first entry means at least one value is valid. For example,
        // an EEC1 with the torque bytes at 0xFF and a valid speed keeps only the speed; Error and
        // Reserved entries stay either way.
        if (!decoded->parameters.empty() &&
            decoded->parameters.front().state == ParameterValue::State::Valid) {
            std::erase_if(decoded->parameters, [](const ParameterValue& p) {
                return p.state == ParameterValue::State::NotAvailable;
            });
        }
        for (const std::string& line : describe(*decoded)) {
            // Lines are joined with "; " into one row.
            if (!entry.row.decoded.empty()) entry.row.decoded += "; ";
            entry.row.decoded += line;
        }
    }

    if (pgn == kPgnAddressClaimed) {
        J1939Message message;
        message.pgn = pgn;
        message.source_address = source;
        // The claim is wrapped as a J1939Message for decode_address_claimed; on_claim receives the
        // source and NAME that the decoder returns.
        message.data.emplace(data.begin(), data.end());
        if (const auto claim = decode_address_claimed(message))
            on_claim(can_channel, channel, claim->source, claim->name, time_us);
    } else if (pgn == kPgnDm1) {
        // The entry for a source is replaced by its latest DM1 with codes. A DM1 with no codes, or
        // one too short to decode, removes the entry, so only codes that are active now remain.
        if (const auto diagnostics = decode_diagnostic(data); diagnostics && !diagnostics->dtcs.empty()) {
            channel.dtcs[source] = DtcRow{can_channel, source, time_us, *diagnostics};
        } else {
            channel.dtcs.erase(source);
        }
    }
}

void BusModel::on_claim(std::int32_t can_channel, Channel& channel, std::uint8_t source, std::uint64_t name,
                        std::int64_t time_us) {
    if (source == kNullAddress) {
        // Cannot Claim: the NAME has no address. One that we saw lose its address stays "lost".
        Node& node = channel.without_address[name];
        if (node.row.frames == 0) {
            node.row.can_channel = can_channel;
            node.row.name = name;
            node.row.first_seen_us = time_us;
            // The state is set only on creation, so a later Cannot Claim from a NAME already
            // marked Lost leaves it Lost.
            node.row.state = NodeState::CannotClaim;
        }
        ++node.row.frames;
        node.row.last_seen_us = time_us;
        node.rate.add(time_us);
        return;
    }
    Node& holder = channel.by_address[source];
    // Contested only when the address is Claimed by a different NAME; a first claim, or a repeat
    // by the same NAME, falls through and just sets the holder.
    const bool contested =
        holder.row.name && *holder.row.name != name && holder.row.state == NodeState::Claimed;
    // A higher NAME loses the contention to a holder that is still on the bus (it defends its address);
    // a holder silent for longer than that has left, and the new NAME takes the address.
    if (contested && name > *holder.row.name && time_us - holder.previous_seen_us < kHolderGoneUs) {
        Node& loser = channel.without_address[name];
        if (loser.row.frames == 0) {
            loser.row.can_channel = can_channel;
            loser.row.name = name;
            loser.row.first_seen_us = time_us;
            loser.row.state = NodeState::CannotClaim;
        }
        ++loser.row.frames;
        loser.row.last_seen_us = time_us;
        return;
    }
    // Reached when the new NAME is lower, or when the holder has been silent too long.
    if (contested) {
        // Another NAME took the address: the one that held it lost it.
        Node& loser = channel.without_address[*holder.row.name];
        if (loser.row.frames == 0) loser.row.first_seen_us = holder.row.first_seen_us;
        loser.row.can_channel = holder.row.can_channel;
        loser.row.name = holder.row.name;
        loser.row.state = NodeState::Lost;
        loser.row.lost_address = source;
        loser.row.last_seen_us = std::max(loser.row.last_seen_us, holder.row.last_seen_us);
        // A count of at least 1 keeps the row from looking new, so a later Cannot Claim for this
        // NAME keeps the Lost state.
        loser.row.frames = std::max<std::uint64_t>(loser.row.frames, 1);
    }
    // The address row passes to the new NAME; its frame count and times carry on from the address.
    holder.row.name = name;
    holder.row.state = NodeState::Claimed;
    // A NAME that claims an address again is no longer without one.
    channel.without_address.erase(name);
}

void BusModel::on_ended(std::int32_t can_channel, Channel& channel, const TpTransfer& transfer,
                        std::int64_t time_us) {
    const bool complete = transfer.end == TpTransfer::End::Complete;
    // Newest at the front, trimmed to kEndedKept, so with 6 the list holds the six latest across
    // all channels.
    ended_.push_front({can_channel, transfer.broadcast, transfer.pgn, transfer.source, transfer.destination,
                       transfer.data.size(), complete, transfer.reason, time_us});
    while (ended_.size() > kEndedKept) ended_.pop_back();
    // Only a complete transfer becomes a message of its carried PGN, tagged "BAM" when broadcast
    // and "RTS/CTS" otherwise.
    if (complete) {
        on_message(can_channel, channel, transfer.pgn, transfer.source, transfer.destination, transfer.data,
                   transfer.broadcast ? "BAM" : "RTS/CTS", time_us);
    }
}

// Not const: it ends idle transfers and writes the rates into the stored rows.
BusSnapshot BusModel::snapshot(std::int64_t now_us) {
    BusSnapshot snapshot;
    snapshot.now_us = now_us;
    for (auto& [can_channel, channel] : channels_) {
        // Expiring first makes transfers idle longer than kTransferIdleUs appear as ended in this
        // same snapshot, with the snapshot's time as their end.
        for (const TpTransfer& transfer : channel.monitor.expire(now_us, kTransferIdleUs)) {
            on_ended(can_channel, channel, transfer, now_us);
        }
        LoadRow load{can_channel,
                     channel.bit_rate,
                     channel.bits.last_second(now_us),
                     channel.frames.last_second(now_us),
                     0,
                     std::nullopt};
        // For example, 125000 bits in the last second at 250000 bit/s gives 50.0. A bit rate of 0
        // leaves the percent at 0.
        if (channel.bit_rate > 0) {
            load.percent = 100.0 * static_cast<double>(load.bits_last_second) / channel.bit_rate;
        }
        snapshot.loads.push_back(load);
        // Map order sets the row order: channels ascending, then addresses, then NAMEs; PGN rows
        // by PGN and then source.
        for (auto& [address, node] : channel.by_address) {
            node.row.frames_per_second = node.rate.last_second(now_us);
            snapshot.nodes.push_back(node.row);
        }
        for (auto& [name, node] : channel.without_address) {
            node.row.frames_per_second = node.rate.last_second(now_us);
            snapshot.nodes.push_back(node.row);
        }
        for (auto& [key, pgn] : channel.pgns) {
            pgn.row.per_second = pgn.rate.last_second(now_us);
            snapshot.pgns.push_back(pgn.row);
        }
        for (const TpProgress& progress : channel.monitor.in_progress()) {
            snapshot.transfers.push_back({can_channel, progress});
        }
        for (const auto& [source, row] : channel.dtcs) snapshot.dtcs.push_back(row);
    }
    snapshot.ended.assign(ended_.begin(), ended_.end());
    return snapshot;
}

}  // namespace nembra::tools
