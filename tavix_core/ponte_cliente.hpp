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
// A tunnel through which nothing passed either way for LIMITE_OCIOSO ends as if a side had
// closed, and frees its place among MAX_TUNEIS: a relay and an emulator that both stay
// silent would otherwise hold it for ever. The limit is the online play's own keep-alive rule
// (a link with nothing from its peer for two ping intervals is lost, ws_cliente); RetroArch's
// netplay sends input every frame and a ping every 3 s on each connection and hangs up on a
// peer stalled for 10 s, so a live match is never that silent.
//
// Nothing raises: values from the room service that cannot make a tunnel (an empty id, an
// id holding a control character, a port outside 1..65535) open nothing and log one line;
// a thread that cannot be started is logged.
//
// The relay's host is resolved in the tunnel's thread and only public addresses are
// connected to: an address that is not globally reachable (loopback, private, shared, link-
// local, reserved, multicast, unspecified; an IPv4 one written inside IPv6 included) is
// refused with a log line, so the service cannot aim the host's RetroArch at a port of this
// machine or of its network. Only when the room service itself
// runs on loopback (tests, a service on this machine) may its relays be loopback ones.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tavix_core/online.hpp"
#include "tavix_core/ws_cliente.hpp"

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
// Silence both ways after which an open tunnel ends.
inline constexpr std::chrono::milliseconds LIMITE_OCIOSO = ws_cliente::INTERVALO_PING * ws_cliente::INTERVALOS_MUDOS;

// Starts one tunnel without blocking; true when its thread started. `ocioso` is the silence
// that ends it once open (tests shorten it).
bool abrir_tunel(const std::string& host, int porta, const std::string& tunel,
                 int porta_local = online::PORTA_RETROARCH,
                 std::chrono::milliseconds ocioso = LIMITE_OCIOSO);

// Tunnels started and not yet ended (connecting or copying).
int tuneis_vivos();

namespace detail {

// The first six characters of the id (code points).
std::string curto(const std::string& tunel);
// "ponte-" and the first six characters, cut at a character boundary to Linux's 15 bytes.
std::string nome_da_thread(const std::string& tunel);
// Why a request cannot make a tunnel, or "" when it can.
std::string recusa(const std::string& tunel, int porta, int porta_local);
// True for a numeric IPv4 or IPv6 address that is globally reachable, after IANA's special-
// purpose address registries of both families: not loopback, private, shared (100.64/10),
// link-local, unique local, documentation, benchmarking, 6a44 relay anycast (192.88.99.2),
// reserved (240/4), unspecified, broadcast or multicast (site-local fec0::/10 counts as
// private). An IPv6 address that
// carries an IPv4 one (::a.b.c.d, ::ffff:a.b.c.d, ::ffff:0:a.b.c.d, 64:ff9b::a.b.c.d,
// 64:ff9b:1::a.b.c.d, 6to4 2002:aabb:ccdd::) is judged as that IPv4 address; the rest of
// 64:ff9b:1::/48 is local. A name is not an address: false.
bool endereco_publico(const std::string& numero);
// Whether the tunnel may connect to this numeric address: a public one, or a loopback one
// when the room service itself runs on loopback.
bool relay_permitido(const std::string& numero, bool servico_em_loopback);
// True when the room service's address (online::url_servico) names a loopback host as it
// is written (127.0.0.0/8, ::1, localhost): nothing is resolved.
bool servico_em_loopback();
// The numeric addresses of a name, in the process's resolution order. Raises
// rede::ErroConexao when the name does not resolve; its message holds the name only as
// online::trecho cuts it.
std::vector<std::string> resolver(const std::string& host, int porta);

}  // namespace detail

}  // namespace tavix::ponte_cliente
