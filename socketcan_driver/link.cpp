/*
 * Reads and changes a CAN interface through route netlink. Request builds a message of a netlink
 * header, an ifinfomsg record and optional nested attributes, and exchange sends it on a fresh
 * socket and reads one reply. read_link, set_link_up and set_link_bitrate fill in the record and
 * turn the outcome into a driver status. Each exchange opens and closes its own socket, so calls
 * share no state.
 */
#include "link.h"

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "statuses.h"

namespace trelix_socketcan {

namespace {

// A netlink request under construction: a header, the interface record, then attributes.
class Request {
  public:
    // The buffer starts zero-filled and sized for the header and interface record, so fields a
    // caller leaves unset reach the kernel as 0.
    Request(std::uint16_t type, std::uint16_t flags) : buffer_(NLMSG_SPACE(sizeof(ifinfomsg)), 0) {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header()->nlmsg_seq = 1;
    }
    // Pointers are recomputed from the buffer on each call because add may reallocate it.
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
    ifinfomsg* info() { return static_cast<ifinfomsg*>(NLMSG_DATA(header())); }

    // Appends an attribute and returns its offset, for closing a nested one later.
    std::size_t add(std::uint16_t type, const void* data, std::size_t size) {
        // Each attribute starts at the aligned end of the message; resizing zero-fills the
        // padding, and nlmsg_len grows to cover the new attribute.
        std::size_t offset = NLMSG_ALIGN(header()->nlmsg_len);
        buffer_.resize(offset + RTA_SPACE(size), 0);
        auto* attribute = reinterpret_cast<rtattr*>(buffer_.data() + offset);
        attribute->rta_type = type;
        attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        if (size > 0) std::memcpy(RTA_DATA(attribute), data, size);
        header()->nlmsg_len = static_cast<std::uint32_t>(offset + RTA_SPACE(size));
        return offset;
    }
    // A nested attribute is added with no payload, then given a length reaching the current end of
    // the message. Example: opened at offset 32 with the message now ending at 72, its rta_len
    // becomes 40.
    void close_nested(std::size_t offset) {
        auto* attribute = reinterpret_cast<rtattr*>(buffer_.data() + offset);
        attribute->rta_len = static_cast<std::uint16_t>(header()->nlmsg_len - offset);
    }

  private:
    std::vector<std::uint8_t> buffer_;
};

// Sends the request and collects the reply; returns 0, or the negative errno of a failure.
int exchange(Request& request, std::vector<std::uint8_t>& reply) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -errno;
    sockaddr_nl kernel{};
    // The zeroed address has pid 0, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (sendto(fd, request.header(), request.header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        result = -errno;
    } else {
        // A single recv of up to 32768 bytes; only the first message of the reply is examined.
        reply.assign(32768, 0);
        ssize_t received = recv(fd, reply.data(), reply.size(), 0);
        if (received < 0) {
            result = -errno;
        } else {
            reply.resize(static_cast<std::size_t>(received));
            auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
            // An NLMSG_ERROR carries a negative errno, or 0 as an acknowledgement; any other reply
            // type leaves the result 0 for the caller to check.
            if (NLMSG_OK(header, static_cast<unsigned>(received)) && header->nlmsg_type == NLMSG_ERROR) {
                result = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            }
        }
    }
    // Closed on every path, success or failure.
    close(fd);
    return result;
}

// Walks the attributes nested in IFLA_LINKINFO: the kind is read as a string and the bit rate from
// IFLA_CAN_BITTIMING inside IFLA_INFO_DATA, whose size is checked before the copy. Fields not
// found keep their defaults.
void parse_link_info(const rtattr* nested, LinkInfo& info) {
    int remaining = static_cast<int>(RTA_PAYLOAD(nested));
    for (auto* attribute = static_cast<const rtattr*>(RTA_DATA(nested)); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == IFLA_INFO_KIND) {
            info.kind = static_cast<const char*>(RTA_DATA(attribute));
        } else if (attribute->rta_type == IFLA_INFO_DATA) {
            int data_remaining = static_cast<int>(RTA_PAYLOAD(attribute));
            for (auto* item = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(item, data_remaining);
                 item = RTA_NEXT(item, data_remaining)) {
                if (item->rta_type == IFLA_CAN_BITTIMING && RTA_PAYLOAD(item) >= sizeof(can_bittiming)) {
                    can_bittiming timing;
                    std::memcpy(&timing, RTA_DATA(item), sizeof timing);
                    info.bitrate = timing.bitrate;
                }
            }
        }
    }
}

}  // namespace

// Only these two kinds count; any other kind, including an empty one, is not virtual.
bool is_virtual_kind(const std::string& kind) {
    return kind == "vcan" || kind == "vxcan";
}

std::int32_t read_link(const std::string& name, LinkInfo& info) {
    // Reset first so no field from an earlier lookup survives a failure; an index of 0 from
    // if_nametoindex means no such interface.
    info = LinkInfo{};
    info.index = static_cast<int>(if_nametoindex(name.c_str()));
    if (info.index == 0) return fail(TRELIX_ERR_NOTFOUND, "no network interface " + name);
    Request request(RTM_GETLINK, 0);
    request.info()->ifi_family = AF_UNSPEC;
    request.info()->ifi_index = info.index;
    std::vector<std::uint8_t> reply;
    int result = exchange(request, reply);
    if (result < 0) return fail_errno("reading the link", name, -result);
    auto* header = reinterpret_cast<nlmsghdr*>(reply.data());
    // A reply that is not RTM_NEWLINK, such as an acknowledgement with error 0, is reported as a
    // driver failure.
    if (reply.size() < sizeof(nlmsghdr) || header->nlmsg_type != RTM_NEWLINK) {
        return fail(TRELIX_ERR_DRIVER, "unexpected netlink answer for " + name);
    }
    auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
    // Up follows IFF_UP alone.
    info.up = (link->ifi_flags & IFF_UP) != 0;
    int remaining = static_cast<int>(IFLA_PAYLOAD(header));
    for (auto* attribute = IFLA_RTA(link); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        if (attribute->rta_type == IFLA_LINKINFO) parse_link_info(attribute, info);
    }
    return TRELIX_OK;
}

std::int32_t set_link_up(const std::string& name, int index, bool up) {
    // NLM_F_ACK makes the kernel answer a successful change, so exchange's recv has a reply to
    // read.
    Request request(RTM_NEWLINK, NLM_F_ACK);
    request.info()->ifi_family = AF_UNSPEC;
    request.info()->ifi_index = index;
    // ifi_change limits the change to IFF_UP, leaving the other interface flags as they are.
    request.info()->ifi_change = IFF_UP;
    request.info()->ifi_flags = up ? IFF_UP : 0;
    std::vector<std::uint8_t> reply;
    int result = exchange(request, reply);
    if (result == 0) return TRELIX_OK;
    // Permission failures get their own statuses and a hint; other errors go through fail_errno's
    // mapping.
    if (result == -EPERM || result == -EACCES) {
        return fail(
            up ? kErrInterfaceDown : kErrNotPermitted,
            name + (up ? " is down and this process may not bring it up (run: ip link set " + name + " up)"
                       : " cannot be taken down by this process (it needs CAP_NET_ADMIN)"));
    }
    return fail_errno(up ? "bringing the interface up" : "taking the interface down", name, -result);
}

std::int32_t set_link_bitrate(const std::string& name, int index, std::uint32_t bitrate) {
    Request request(RTM_NEWLINK, NLM_F_ACK);
    request.info()->ifi_family = AF_UNSPEC;
    request.info()->ifi_index = index;
    // Builds IFLA_LINKINFO holding the kind "can" (4 bytes with its terminator) and IFLA_INFO_DATA
    // holding a can_bittiming with only the bit rate set.
    std::size_t link_info = request.add(IFLA_LINKINFO, nullptr, 0);
    request.add(IFLA_INFO_KIND, "can", 4);
    std::size_t data = request.add(IFLA_INFO_DATA, nullptr, 0);
    can_bittiming timing{};
    timing.bitrate = bitrate;
    request.add(IFLA_CAN_BITTIMING, &timing, sizeof timing);
    // The inner attribute is closed first, so the outer length covers it at its final size.
    request.close_nested(data);
    request.close_nested(link_info);
    std::vector<std::uint8_t> reply;
    int result = exchange(request, reply);
    if (result == 0) return TRELIX_OK;
    if (result == -EPERM || result == -EACCES) {
        return fail(kErrNotPermitted,
                    "the bit rate of " + name +
                        " may not be set by this process (it needs CAP_NET_ADMIN; run: ip link set " + name +
                        " type can bitrate " + std::to_string(bitrate) + ")");
    }
    return fail_errno("setting the bit rate", name, -result);
}

}  // namespace trelix_socketcan
