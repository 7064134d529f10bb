#pragma once
// The host's end of a relay tunnel: when a guest cannot reach the host's RetroArch, the
// room service asks for a tunnel (an endpoint of its relay and a tunnel id); this module
// connects out to the relay, sends the one-line greeting "TAVIX1 <id>\n", connects to the
// local RetroArch and copies bytes both ways until either side closes. The host only makes
// outbound connections, so it needs no port forwarding.
//
// Each tunnel lives in two daemon threads: "ponte-<first six characters of the id>" copies
// local -> relay, an unnamed one relay -> local. The first direction to end shuts both
// sockets down, which wakes the other; each socket is closed exactly once, by the thread
// that lets go of the tunnel last. Every log line has the tag ONLINE and starts "ponte: ".
//
// Nothing raises: values from the room service that cannot make a tunnel (an empty id, an
// id holding a control character, a port outside 1..65535) open nothing and log one line;
// a thread that cannot be started is logged.
#include <cstddef>
#include <string>

#include "tavix_core/online.hpp"

namespace tavix::ponte_cliente {

// Largest amount read in one receive on either side.
inline constexpr std::size_t BLOCO = 65536;
// The greeting's first bytes; the id and one line feed follow.
inline constexpr const char* SAUDACAO = "TAVIX1 ";
// Connect time-outs: relay, local RetroArch (milliseconds).
inline constexpr int TIMEOUT_RELAY_MS = 10000;
inline constexpr int TIMEOUT_LOCAL_MS = 5000;

// Most tunnels the online controller keeps open at once.
inline constexpr int MAX_TUNEIS = 16;

// Starts one tunnel without blocking; true when its thread started.
bool abrir_tunel(const std::string& host, int porta, const std::string& tunel,
                 int porta_local = online::PORTA_RETROARCH);

// Tunnels started and not yet ended (connecting or copying).
int tuneis_vivos();

namespace detail {

// The first six characters of the id (code points).
std::string curto(const std::string& tunel);
// "ponte-" and the first six characters, cut at a character boundary to Linux's 15 bytes.
std::string nome_da_thread(const std::string& tunel);
// Why a request cannot make a tunnel, or "" when it can.
std::string recusa(const std::string& tunel, int porta, int porta_local);

}  // namespace detail

}  // namespace tavix::ponte_cliente
