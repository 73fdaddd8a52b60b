/*
 * Serves one table of holding registers over Modbus TCP to several clients on the caller's thread.
 * The constructor binds and listens, but connections are accepted and requests answered only
 * inside poll, so the owner has to keep calling it. One libmodbus context is shared by the
 * clients: poll points it at each ready socket in turn, receives one request, lets the refusal
 * hooks judge it and has libmodbus answer it from the table.
 */
#include "ModbusServer.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ravonel::modbus {

ModbusServer::ModbusServer(const std::string& host, int port) {
    // The listening socket is our own, so that port 0 and the address check are simple;
    // libmodbus parses and answers the requests on the accepted sockets.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw ServerError("cannot listen on " + host + ":" + std::to_string(port) +
                          ": not an IPv4 address and port");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0)
        throw ServerError(std::string("cannot make a socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 16) != 0) {
        // Saved first, since close may overwrite errno.
        const int code = errno;
        ::close(listen_);
        throw ServerError("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                          std::strerror(code));
    }
    // With port 0 the system picks the port; reading the address back gives the one really bound.
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    context_ = modbus_new_tcp(host.c_str(), port_);
    // Holding registers only, one for each 16-bit address, so an address is its own index in the
    // table; coils, discrete inputs and input registers have none.
    mapping_ = modbus_mapping_new(0, 0, 65536, 0);
    // The destructor does not run when the constructor throws, so whatever was made is released
    // here.
    if (context_ == nullptr || mapping_ == nullptr) {
        if (context_ != nullptr) modbus_free(context_);
        if (mapping_ != nullptr) modbus_mapping_free(mapping_);
        ::close(listen_);
        throw ServerError("cannot set up the Modbus server: out of memory");
    }
    // A client that stops in the middle of a request does not hold the server.
    modbus_set_indication_timeout(context_, 1, 0);
}

ModbusServer::~ModbusServer() {
    dropClients();
    ::close(listen_);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
}

std::uint16_t* ModbusServer::registers() {
    return mapping_->tab_registers;
}

void ModbusServer::dropClients() {
    for (int fd : clients_) ::close(fd);
    clients_.clear();
}

void ModbusServer::poll(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.push_back({listen_, POLLIN, 0});
    // Entry 0 is the listening socket and clients start at 1; a client accepted below is not in
    // this list and is first served by the next call.
    for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0) return;
    if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back(fd);
    }
    std::vector<int> gone;
    for (std::size_t i = 1; i < fds.size(); ++i) {
        // A hang-up or socket error also passes here, and the failing receive then drops the
        // client.
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        modbus_set_socket(context_, fd);
        const int length = modbus_receive(context_, query);
        if (length < 0) {
            gone.push_back(fd);
            continue;
        }
        if (length == 0) continue;  // a request for another unit: ignored
        // The registers the request writes, if it writes any.
        const int h = modbus_get_header_length(context_);
        // Registers travel high byte first: bytes 0x01 0x2C give 300.
        auto word = [&](int at) { return (query[at] << 8) | query[at + 1]; };
        const int function = query[h];
        // An address of -1 marks a request that writes no registers.
        int address = -1, count = 0;
        if (function == MODBUS_FC_WRITE_SINGLE_REGISTER && length >= h + 5) {
            address = word(h + 1);
            count = 1;
        } else if (function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS && length >= h + 5) {
            address = word(h + 1);
            count = word(h + 3);
        } else if (function == MODBUS_FC_WRITE_AND_READ_REGISTERS && length >= h + 9) {
            // The read address and count come first in this request, at h + 1 and h + 3, so the
            // write's follow at h + 5.
            address = word(h + 5);
            count = word(h + 7);
        }
        // Asked before modbus_reply, which changes the table as it answers: a refused write leaves
        // the registers untouched.
        const bool refused = address >= 0 && refuseWrite && refuseWrite(address, count);
        const bool unread = function == MODBUS_FC_READ_HOLDING_REGISTERS && length >= h + 5 &&
                            refuseRead && refuseRead(word(h + 1), word(h + 3));
        const int sent =
            refused
                ? modbus_reply_exception(context_, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE)
            : unread
                ? modbus_reply_exception(context_, query, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS)
                : modbus_reply(context_, query, length, mapping_);
        if (sent < 0) {
            gone.push_back(fd);
            continue;
        }
        // Exception answers count too.
        ++requests;
        if (address >= 0 && !refused && onWrite) onWrite(address, count);
    }
    for (int fd : gone) {
        ::close(fd);
        clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
    }
    // The context keeps no descriptor between calls, as the last one may be closed and its number
    // reused.
    modbus_set_socket(context_, -1);
}

}  // namespace ravonel::modbus
