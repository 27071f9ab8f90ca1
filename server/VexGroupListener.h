#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/VexEndpoint.h"
#include "base/VexFd.h"
#include "driver/VexUdpSocket.h"

namespace VexServer {

// Interfaces that are up, take multicast and hold an IPv4 address: index and name.
struct TVexInterface {
    int Index;
    std::string Name;
    bool operator==(const TVexInterface&) const = default;
};
// With holding, only the interfaces that hold that address.
std::vector<TVexInterface> VexMulticastInterfaces(const TVexAddress* holding = nullptr);

// The server's membership of the multicast group that "UDP:MULTICAST" links ask. A server socket bound
// to all addresses joins the group itself, on every interface that is up and takes multicast. One bound
// to a single address never sees datagrams sent to a group, so a second socket, bound to the group and
// the server's port, joins on that address's interface; its requests are answered from the server
// socket, from the server's own address.
//
// Interfaces come up, go down, go away and are made again while the server runs: a netlink socket
// (links and IPv4 addresses) tells the thread that polls the server's sockets, which then joins where
// the group is not joined yet and leaves where the interface went. Nothing wakes while nothing changes.
class TVexGroupListener {
public:
    // Joins for server, bound to bound (an "any" address: all); false when no interface could join, with
    // Failure saying why (the membership may still come with an interface later). A second socket gets
    // the server socket's receive buffer (receiveBytes) and receive timestamps, so that its requests
    // are judged stale as the server socket's are.
    bool Join(TVexUdpSocket& server, const TVexAddress& bound, int receiveBytes);

    // The second socket, for the relay to poll beside the server socket; null when there is none.
    TVexUdpSocket* Socket() const { return FSocket.get(); }
    // Readable when interfaces or their IPv4 addresses changed; -1 when nothing is followed.
    int WatchDescriptor() const { return FWatch.Get(); }
    // Once WatchDescriptor is readable, on the thread that polls it: takes the news and joins or leaves
    // where the interfaces now say. True when the interfaces joined on changed.
    bool Follow();

    // The interfaces (or the address) joined on, for the operator.
    std::vector<std::string> Joined;
    std::string Failure;

private:
    // Joins on the interfaces wanted now and leaves those no longer there; whether that changed any.
    bool Rejoin();

    TVexUdpSocket* FMember = nullptr; // the socket that joins: the server's, or FSocket
    TVexAddress FBound;
    std::unique_ptr<TVexUdpSocket> FSocket;
    std::vector<TVexInterface> FJoined;
    TVexFd FWatch;
};

} // namespace VexServer
