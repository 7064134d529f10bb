/*
 * Exercises the IPv4-first address ordering at three levels: on hand-built lists, behind the
 * process's own getaddrinfo(), and through an HTTP request made by libcurl. The last two levels
 * swap in a fake resolver that counts its calls, and put the previous one back at the end. The
 * second test needs to run before anything else in the process installs the ordering, because it
 * first asserts that it is not installed.
 */
#include "tavix_core/rede.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavix_core/http.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

// Entries allocated the way the C library's freeaddrinfo() releases them: one block per
// entry holding its address.
addrinfo* entrada(int familia, const char* endereco, int porta) {
    // calloc zeroes ai_next and ai_canonname, so a lone entry is already a valid one-element list.
    // The address sits right after the addrinfo, at a + 1.
    auto* a = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_storage)));
    auto* sa = reinterpret_cast<sockaddr*>(a + 1);
    a->ai_family = familia;
    a->ai_socktype = SOCK_STREAM;
    a->ai_protocol = IPPROTO_TCP;
    a->ai_addr = sa;
    if (familia == AF_INET) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(static_cast<uint16_t>(porta));
        inet_pton(AF_INET, endereco, &s4->sin_addr);
        a->ai_addrlen = sizeof(sockaddr_in);
    } else if (familia == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(static_cast<uint16_t>(porta));
        inet_pton(AF_INET6, endereco, &s6->sin6_addr);
        a->ai_addrlen = sizeof(sockaddr_in6);
    } else {
        auto* su = reinterpret_cast<sockaddr_un*>(sa);
        su->sun_family = AF_UNIX;
        a->ai_addrlen = sizeof(sockaddr_un);
    }
    return a;
}

// Links the entries in the given order; the last one keeps the null ai_next from calloc. Writing i
// + 1 < size() instead of i < size() - 1 avoids unsigned wraparound on an empty vector.
addrinfo* encadear(std::vector<addrinfo*> v) {
    for (std::size_t i = 0; i + 1 < v.size(); ++i) v[i]->ai_next = v[i + 1];
    return v.empty() ? nullptr : v[0];
}

// Lists the addresses in order, separated by spaces and without ports. An entry that is neither
// IPv4 nor IPv6 keeps the buffer's initial text, "unix".
std::string descrever(const addrinfo* a) {
    std::string r;
    for (; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "unix";
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
        r += (r.empty() ? "" : " ") + std::string(buf);
    }
    return r;
}

TEST(Rede, OrderRuleIsAStablePartitionWithIpv4First) {
    addrinfo* l = encadear({entrada(AF_INET6, "2001:db8::1", 80), entrada(AF_INET, "192.0.2.1", 80),
                            entrada(AF_UNIX, "", 0), entrada(AF_INET6, "2001:db8::2", 80),
                            entrada(AF_INET, "192.0.2.2", 80)});
    // The name starts on an IPv6 entry that ends up third, so the reordering has to move the
    // pointer to the new head. It comes from strdup because freeaddrinfo() will free it.
    l->ai_canonname = strdup("canonico.teste");
    l = rede::detail::ipv4_primeiro(l);
    EXPECT_EQ(descrever(l), "192.0.2.1 192.0.2.2 2001:db8::1 unix 2001:db8::2");
    ASSERT_NE(l->ai_canonname, nullptr);  // the canonical name stays on the first entry
    EXPECT_STREQ(l->ai_canonname, "canonico.teste");
    freeaddrinfo(l);

    // With no IPv4 entry the order stays as given; ::2 before ::1 shows that addresses are not
    // sorted by value.
    addrinfo* so6 = encadear({entrada(AF_INET6, "2001:db8::2", 80), entrada(AF_INET6, "2001:db8::1", 80)});
    so6 = rede::detail::ipv4_primeiro(so6);
    EXPECT_EQ(descrever(so6), "2001:db8::2 2001:db8::1");
    freeaddrinfo(so6);
}

// Atomic because libcurl may resolve names on a thread of its own.
std::atomic<int> chamadas{0};

// Stand-in for the platform resolver: only "servidor.teste" exists, with an IPv6 and an
// IPv4 address; nothing leaves the machine.
int resolvedor_falso(const char* nome, const char* servico, const addrinfo*, addrinfo** res) {
    ++chamadas;
    if (!nome || std::string(nome) != "servidor.teste") return EAI_NONAME;
    // Only numeric services work here: "80" gives 80, while a name such as "http" would give 0.
    // The IPv6 entry goes first so that a reordering is visible.
    int porta = servico ? std::atoi(servico) : 0;
    *res = encadear({entrada(AF_INET6, "::1", porta), entrada(AF_INET, "127.0.0.1", porta)});
    return 0;
}

TEST(Rede, TheProcessResolverPutsIpv4FirstOnceInstalledAndOnlyOnce) {
    auto original = rede::detail::trocar_resolvedor(&resolvedor_falso);
    ASSERT_NE(original, nullptr);
    addrinfo* r = nullptr;
    ASSERT_FALSE(rede::instalado());
    ASSERT_EQ(::getaddrinfo("servidor.teste", "80", nullptr, &r), 0);
    EXPECT_EQ(descrever(r), "::1 127.0.0.1");
    freeaddrinfo(r);

    rede::preferir_ipv4();
    rede::preferir_ipv4();
    EXPECT_TRUE(rede::instalado());
    // Drops the lookup made before installation, so the count covers the next call alone.
    chamadas = 0;
    ASSERT_EQ(::getaddrinfo("servidor.teste", "80", nullptr, &r), 0);
    EXPECT_EQ(descrever(r), "127.0.0.1 ::1");
    EXPECT_EQ(chamadas.load(), 1);  // one wrapper around the platform resolver, not two
    freeaddrinfo(r);
    // A failure reaches the caller unchanged.
    EXPECT_EQ(::getaddrinfo("outro.teste", "80", nullptr, &r), EAI_NONAME);
    rede::detail::trocar_resolvedor(original);
}

TEST(Rede, LibcurlResolvesThroughTheProcessResolver) {
    auto original = rede::detail::trocar_resolvedor(&resolvedor_falso);
    rede::preferir_ipv4();
    teste::ServidorHttp srv;
    srv.rota("/x", teste::Rota{.corpo = "chegou"});
    chamadas = 0;
    EXPECT_EQ(http::get("http://servidor.teste:" + std::to_string(srv.porta()) + "/x").corpo, "chegou");
    // A lower bound, since how many lookups a request makes is up to libcurl.
    EXPECT_GE(chamadas.load(), 1);
    try {
        http::get("http://outro.teste:" + std::to_string(srv.porta()) + "/x");
        ADD_FAILURE() << "esperava falha de resolução";
    } catch (const http::ErroRede& e) {
        EXPECT_EQ(e.tipo(), http::Falha::Resolucao);
    }
    rede::detail::trocar_resolvedor(original);
}

}  // namespace
}  // namespace tavix
