#pragma once
#include <memory>
#include <string>
#include <vector>

#include "driver/VexUdpSocket.h"

namespace VexServer {

// The server's membership of the multicast group that "UDP:MULTICAST" links ask. A server socket bound
// to all addresses joins the group itself, on every interface that is up and takes multicast. One bound
// to a single address never sees datagrams sent to a group, so a second socket, bound to the group and
// the server's port, joins on that address's interface; its requests are answered from the server
// socket, from the server's own address.
class TVexGroupListener {
public:
    // Joins for server, bound to bound (an "any" address: all); false when no interface could join, with
    // Failure saying why. A second socket gets the server socket's receive buffer (receiveBytes) and
    // receive timestamps, so that its requests are judged stale as the server socket's are.
    bool Join(TVexUdpSocket& server, const TVexAddress& bound, int receiveBytes);

    // The second socket, for the relay to poll beside the server socket; null when there is none.
    TVexUdpSocket* Socket() const { return FSocket.get(); }
    // The interfaces (or the address) joined on, for the operator.
    std::vector<std::string> Joined;
    std::string Failure;

private:
    std::unique_ptr<TVexUdpSocket> FSocket;
};

// Interfaces that are up, take multicast and hold an IPv4 address: index and name.
struct TVexInterface {
    int Index;
    std::string Name;
};
std::vector<TVexInterface> VexMulticastInterfaces();

} // namespace VexServer
