#include "tavix_core/trava.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavix::trava {

namespace {

// A name that keeps being replaced under the taker is given up after this many tries.
constexpr int TENTATIVAS = 64;
constexpr std::size_t NOME_MAX = 255;

// The whole file, exclusively or shared.
struct flock inteira(short tipo = F_WRLCK) {
    struct flock fl{};
    fl.l_type = tipo;
    fl.l_whence = SEEK_SET;
    return fl;
}

// `fd` is the regular file that `arquivo` names now.
bool e_o_arquivo(int fd, const fs::path& arquivo) {
    struct stat aberto{};
    struct stat nome{};
    return ::fstat(fd, &aberto) == 0 && ::lstat(arquivo.c_str(), &nome) == 0 && S_ISREG(nome.st_mode) &&
           aberto.st_dev == nome.st_dev && aberto.st_ino == nome.st_ino;
}

// The folder's own lock, held while an entry that is no lock file is judged and removed, so
// that two processes never both remove "the bad entry" when one of them already made the
// real lock file in its place.
class TravaDaPasta {
public:
    explicit TravaDaPasta(const fs::path& pasta)
        : fd_(::open(pasta.empty() ? "." : pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        int r;
        do {
            r = ::flock(fd_, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TravaDaPasta() {
        if (fd_ >= 0) ::close(fd_);
    }
    TravaDaPasta(const TravaDaPasta&) = delete;
    TravaDaPasta& operator=(const TravaDaPasta&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens `arquivo` without ever blocking (an open of a FIFO waits for its other end) and
// without following a link; anything but a regular file is refused (ENXIO, EISDIR for a
// folder), since no lock on it means anything to the next open. -1 with errno on failure.
int abrir_sem_bloquear(const fs::path& arquivo, int flags, mode_t modo = 0600) {
    const int fd = ::open(arquivo.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, modo);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int erro = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
        ::close(fd);
        errno = erro;
        return -1;
    }
    return fd;
}

// Removes the entry at `arquivo` when it cannot be the lock file: a link (never followed), a
// FIFO, a socket, a device, a folder (with what is inside it: the name is the program's
// own), or a regular file of this user that may not be opened for writing. True when the
// name is free afterwards.
bool tirar_entrada_ruim(const fs::path& arquivo) {
    TravaDaPasta pasta(arquivo.parent_path());
    if (pasta.fd() < 0) return false;
    const std::string nome = arquivo.filename().string();
    struct stat st{};
    if (::fstatat(pasta.fd(), nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(arquivo, ec);
        return !ec && ::fstatat(pasta.fd(), nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    bool ruim = !S_ISREG(st.st_mode);
    if (!ruim && st.st_uid == ::geteuid()) {
        const int fd = ::openat(pasta.fd(), nome.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        } else {
            ruim = errno == EACCES || errno == EPERM;
        }
    }
    return ruim && ::unlinkat(pasta.fd(), nome.c_str(), 0) == 0;
}

// An open that failed because of what is at the name, not because of the folder.
bool entrada_ruim(int erro) {
    return erro == ELOOP || erro == EACCES || erro == EPERM || erro == EISDIR || erro == ENXIO ||
           erro == ENODEV || erro == EOPNOTSUPP || erro == ETXTBSY;
}

}  // namespace

Trava::Trava(const fs::path& arquivo, mode_t modo) : arquivo_(arquivo), permissao_(modo) { abrir(); }

Trava::~Trava() { soltar(); }

bool Trava::abrir() {
    // Only a writer can take an exclusive lock: a lock file this process may not write (a
    // read-only disk, another user's file) is never held, in either mode, rather than shared
    // unseen.
    const int flags = O_RDWR | O_CREAT;
    fd_ = abrir_sem_bloquear(arquivo_, flags, permissao_);
    if (fd_ < 0 && entrada_ruim(errno) && tirar_entrada_ruim(arquivo_)) fd_ = abrir_sem_bloquear(arquivo_, flags, permissao_);
    erro_ = fd_ < 0 ? errno : 0;
    return fd_ >= 0;
}

bool Trava::pedir(int comando, Modo modo) {
    if (dono_) return true;
    for (int i = 0; i < TENTATIVAS; ++i) {
        if (fd_ < 0 && !abrir()) return false;
        struct flock fl = inteira(modo == Modo::exclusiva ? F_WRLCK : F_RDLCK);
        while (::fcntl(fd_, comando, &fl) != 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EACCES) erro_ = errno;
            return false;
        }
        if (e_o_arquivo(fd_, arquivo_)) {
            dono_ = true;
            modo_ = modo;
            return true;
        }
        // The file was deleted (or replaced) since it was opened: the lock held is on nothing
        // anyone else will look at. The name is opened again.
        ::close(fd_);
        fd_ = -1;
    }
    erro_ = EAGAIN;
    return false;
}

bool Trava::tentar() { return pedir(F_OFD_SETLK, Modo::exclusiva); }

bool Trava::tentar_compartilhada() { return pedir(F_OFD_SETLK, Modo::compartilhada); }

bool Trava::esperar(const evento::Evento* cancel, std::chrono::milliseconds passo) {
    if (!cancel) return pedir(F_OFD_SETLKW, Modo::exclusiva);
    while (!pedir(F_OFD_SETLK, Modo::exclusiva)) {
        if (fd_ < 0 || erro_ != 0) return false;
        if (cancel->wait(passo)) return false;
    }
    return true;
}

void Trava::soltar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dono_ = false;
}

bool Trava::no_lugar() const { return dono_ && fd_ >= 0 && e_o_arquivo(fd_, arquivo_); }

bool Trava::escrever(std::string_view texto) {
    if (!dono_ || fd_ < 0) {
        errno = EBADF;
        return false;
    }
    if (::ftruncate(fd_, 0) != 0) return false;
    std::size_t feito = 0;
    while (feito < texto.size()) {
        const ssize_t n = ::pwrite(fd_, texto.data() + feito, texto.size() - feito, static_cast<off_t>(feito));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        feito += static_cast<std::size_t>(n);
    }
    return true;
}

bool Trava::apagar() {
    const bool apagado = no_lugar() && ::unlink(arquivo_.c_str()) == 0;
    soltar();
    return apagado;
}

bool ocupada(const fs::path& arquivo) { return ocupada_como(arquivo).has_value(); }

std::optional<Modo> ocupada_como(const fs::path& arquivo) {
    const int fd = abrir_sem_bloquear(arquivo, O_RDONLY);
    if (fd < 0) return std::nullopt;
    // An exclusive request meets any holder, and the answer tells that holder's mode (an
    // exclusive holder and a shared one never hold the lock together).
    std::optional<Modo> r;
    struct flock fl = inteira(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        r = fl.l_type == F_WRLCK ? Modo::exclusiva : Modo::compartilhada;
    ::close(fd);
    return r;
}

bool apagar_se_livre(const fs::path& arquivo) {
    for (int i = 0; i < TENTATIVAS; ++i) {
        // Never created here: a lock file that is not there is not made to be deleted.
        const int fd = abrir_sem_bloquear(arquivo, O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) return true;
            return entrada_ruim(errno) && tirar_entrada_ruim(arquivo);
        }
        struct flock fl = inteira(F_WRLCK);
        int r;
        do {
            r = ::fcntl(fd, F_OFD_SETLK, &fl);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            ::close(fd);
            return false;
        }
        if (e_o_arquivo(fd, arquivo)) {
            const bool apagado = ::unlink(arquivo.c_str()) == 0;
            ::close(fd);
            return apagado;
        }
        // Someone deleted or replaced it meanwhile: the name is judged again.
        ::close(fd);
    }
    return false;
}

namespace {

// "/proc/<pid>/<resto>".
std::string caminho_proc(std::int64_t pid, const char* resto) { return "/proc/" + std::to_string(pid) + resto; }

}  // namespace

std::optional<Identidade> identidade_de(std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    const int fd = ::open(caminho_proc(pid, "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One read: the kernel makes the whole line at once (it is well under 1 KiB, but a
    // process name is outside text and is skipped by its last ')', never by counting).
    std::string linha(4096, '\0');
    ssize_t n;
    do {
        n = ::read(fd, linha.data(), linha.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    linha.resize(static_cast<std::size_t>(n));
    const auto fecha = linha.rfind(')');
    if (fecha == std::string::npos) return std::nullopt;
    // Fields from the third (the state) on, separated by single spaces.
    std::size_t pos = fecha + 1;
    std::string_view campos[20];
    for (auto& c : campos) {
        while (pos < linha.size() && linha[pos] == ' ') ++pos;
        const std::size_t fim = std::min(linha.find(' ', pos), linha.size());
        if (pos >= fim) return std::nullopt;
        c = std::string_view(linha).substr(pos, fim - pos);
        pos = fim;
    }
    if (campos[0] == "Z" || campos[0] == "X" || campos[0] == "x") return std::nullopt;
    Identidade r{pid, 0};
    const std::string_view inicio = campos[19];  // field 22: start time
    const auto [fim, erro] = std::from_chars(inicio.data(), inicio.data() + inicio.size(), r.inicio);
    if (erro != std::errc() || fim != inicio.data() + inicio.size()) return std::nullopt;
    return r;
}

Identidade minha_identidade() {
    static const Identidade eu = identidade_de(::getpid()).value_or(Identidade{::getpid(), 0});
    // A forked child is another process: its own id and start time.
    if (eu.pid == ::getpid()) return eu;
    return identidade_de(::getpid()).value_or(Identidade{::getpid(), 0});
}

bool viva(const Identidade& quem) { return identidade_de(quem.pid) == quem; }

bool segura_o_arquivo(const Identidade& quem, dev_t dispositivo, ino_t inode) {
    if (!viva(quem)) return false;
    DIR* pasta = ::opendir(caminho_proc(quem.pid, "/fd").c_str());
    if (!pasta) return errno == EACCES || errno == EPERM;
    bool achou = false;
    const int fd_pasta = ::dirfd(pasta);
    while (const dirent* e = ::readdir(pasta)) {
        if (e->d_name[0] == '.') continue;
        // The link leads to the open file itself, deleted or not.
        struct stat st{};
        if (::fstatat(fd_pasta, e->d_name, &st, 0) == 0 && st.st_dev == dispositivo && st.st_ino == inode) {
            achou = true;
            break;
        }
    }
    ::closedir(pasta);
    // The process may have ended while its files were read, its id already given to another.
    return achou && viva(quem);
}

std::string nome_de_trava(const std::string& nome, std::string_view sufixo) {
    if (nome.size() + sufixo.size() <= NOME_MAX) return nome + std::string(sufixo);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(nome.data(), nome.size(), md, &n, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string marca = "~";
    for (unsigned int i = 0; i < 8 && i < n; ++i) {
        marca += HEX[md[i] >> 4];
        marca += HEX[md[i] & 0xF];
    }
    std::size_t corte = NOME_MAX - sufixo.size() - marca.size();
    // Never through the middle of a UTF-8 sequence.
    while (corte > 0 && (static_cast<unsigned char>(nome[corte]) & 0xC0) == 0x80) --corte;
    return nome.substr(0, corte) + marca + std::string(sufixo);
}

}  // namespace tavix::trava
