#include "tavix_core/extracao_continua.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tavix_core/extractor.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::extracao_continua {

namespace {

using evento::Evento;

void registrar(const std::string& m) { paths::log(paths::tag::RUNNER, "extração durante o download: " + m); }

// The user's cancel or the owner's stop, seen inside the library's callbacks.
struct Parada {};

struct Descritor {
    int fd = -1;
    Descritor() = default;
    explicit Descritor(int f) : fd(f) {}
    ~Descritor() {
        if (fd >= 0) ::close(fd);
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
};

// Path components of an entry name other than empty, "." and "..", joined by "/". Only "/"
// separates, as 7-Zip reads both formats here: a "\\" is part of a name.
std::string relativo_reduzido(std::string_view nome) {
    std::string r;
    std::size_t inicio = 0;
    while (inicio <= nome.size()) {
        std::size_t fim = nome.find('/', inicio);
        if (fim == std::string_view::npos) fim = nome.size();
        const std::string_view parte = nome.substr(inicio, fim - inicio);
        if (!parte.empty() && parte != "." && parte != "..") {
            if (!r.empty()) r += '/';
            r += parte;
        }
        inicio = fim + 1;
    }
    return r;
}

// A link's target as 7-Zip writes it: runs of "/" made one.
std::string sem_barras_repetidas(std::string_view destino) {
    std::string r;
    for (const char c : destino) {
        if (c == '/' && !r.empty() && r.back() == '/') continue;
        r += c;
    }
    return r;
}

struct timespec tempo_de(time_t segundos, long nanos) { return {segundos, nanos}; }

void marcar_tempo(const fs::path& alvo, const struct timespec& quando) {
    const struct timespec tempos[2] = {{0, UTIME_OMIT}, quando};
    ::utimensat(AT_FDCWD, alvo.c_str(), tempos, AT_SYMLINK_NOFOLLOW);
}

// The process's umask, read without changing it (another thread may be creating files).
mode_t mascara() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    mode_t m = 022;
    if (!f) return m;
    char linha[256];
    while (std::fgets(linha, sizeof linha, f)) {
        unsigned valor = 0;
        if (std::sscanf(linha, "Umask: %o", &valor) == 1) {
            m = static_cast<mode_t>(valor & 0777);
            break;
        }
    }
    std::fclose(f);
    return m;
}

// Sets the permission bits of what is at `alvo` (a file or a folder; never through a link).
void marcar_modo(const fs::path& alvo, mode_t modo) {
    const int fd = ::open(alvo.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_PATH);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // An O_PATH descriptor takes no fchmod: the name under /proc/self/fd does.
        const std::string pelo_fd = "/proc/self/fd/" + std::to_string(fd);
        ::chmod(pelo_fd.c_str(), modo);
    }
    ::close(fd);
}

// The permission bits 7-Zip gives a folder of the archive: its own with the owner's rwx
// added (so that it can write inside), under the umask.
mode_t modo_de_pasta(mode_t do_arquivo, mode_t umask_) { return ((do_arquivo & 0777) | 0700) & ~umask_; }

// What libarchive reads of a ZIP otherwise than 7-Zip, checked on the whole file: a name
// with "\\" (libarchive splits it into folders, 7-Zip keeps it in the name) gives up; the
// exact time of an entry's NTFS field, which 7-Zip prefers and libarchive skips, is set on
// what was written; and so are 7-Zip's permission bits, read from the entry's own
// attributes (libarchive reads a Unix mode without a file type as a file's mode, 7-Zip
// only one that says it is a file or a folder):
//   made on Unix, a file's type   its bits; a folder's type: its bits and the owner's rwx
//   made on Unix, anything else   a file 0666, a folder 0777
//   made elsewhere                a folder 0777, a file 0666, or 0444 with the DOS read-only flag
// under the umask, as `7zz x` writes them.
void zip_como_o_7zip(const fs::path& archive, const fs::path& base) {
    int erro = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_open(archive.c_str(), ZIP_RDONLY, &erro), zip_discard);
    if (!za) throw NaoContinua("a lista do ZIP não abre");
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    const mode_t umask_ = mascara();
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto indice = static_cast<zip_uint64_t>(i);
        const char* cru = zip_get_name(za.get(), indice, ZIP_FL_ENC_RAW);
        if (!cru) throw NaoContinua("a lista do ZIP não abre");
        if (std::strchr(cru, '\\')) throw NaoContinua("nome com barra invertida");
        zip_uint8_t sistema = 0;
        zip_uint32_t atributos = 0;
        if (zip_file_get_external_attributes(za.get(), indice, 0, &sistema, &atributos) == 0) {
            const std::string rel = relativo_reduzido(zip_get_name(za.get(), indice, ZIP_FL_ENC_GUESS));
            struct stat st {};
            if (!rel.empty() && paths::dentro_real(base, (base / rel).parent_path() / "x") &&
                ::lstat((base / rel).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                const bool pasta = S_ISDIR(st.st_mode);
                const auto unix_ = static_cast<mode_t>(atributos >> 16);
                mode_t modo = pasta ? 0777 : 0666;
                if (sistema == ZIP_OPSYS_UNIX) {
                    if (pasta && (unix_ & S_IFMT) == S_IFDIR) modo = modo_de_pasta(unix_, 0);
                    if (!pasta && (unix_ & S_IFMT) == S_IFREG) modo = unix_ & 0777;
                } else if (!pasta && (atributos & 0x01)) {
                    modo = 0444;
                }
                marcar_modo(base / rel, modo & ~umask_);
            }
        }
        zip_uint16_t tamanho = 0;
        const zip_uint8_t* campo = zip_file_extra_field_get_by_id(za.get(), indice, 0x000a, 0, &tamanho, ZIP_FL_CENTRAL);
        if (!campo) campo = zip_file_extra_field_get_by_id(za.get(), indice, 0x000a, 0, &tamanho, ZIP_FL_LOCAL);
        // Four reserved bytes, then tagged attributes; tag 1 holds the three times, mtime first.
        for (std::size_t p = 4; campo && p + 4 <= tamanho;) {
            const unsigned tag = campo[p] | (campo[p + 1] << 8);
            const std::size_t lado = campo[p + 2] | (campo[p + 3] << 8);
            if (tag == 1 && lado >= 8 && p + 4 + 8 <= tamanho) {
                std::uint64_t ft = 0;
                for (int b = 7; b >= 0; --b) ft = (ft << 8) | campo[p + 4 + static_cast<std::size_t>(b)];
                constexpr std::uint64_t DE_1601_A_1970 = 116444736000000000ull;
                if (ft >= DE_1601_A_1970) {
                    const std::string rel = relativo_reduzido(zip_get_name(za.get(), indice, ZIP_FL_ENC_GUESS));
                    // The time goes on a link itself, never through it: only the folder
                    // that holds the entry must be inside.
                    if (!rel.empty() && paths::dentro_real(base, (base / rel).parent_path() / "x"))
                        marcar_tempo(base / rel, tempo_de(static_cast<time_t>((ft - DE_1601_A_1970) / 10000000),
                                                          static_cast<long>((ft - DE_1601_A_1970) % 10000000) * 100));
                }
                break;
            }
            p += 4 + lado;
        }
    }
}

}  // namespace

// Shared by the owner and the extraction's thread.
struct Extracao::Estado {
    downloader::Md5Continuo& seguidor;
    fs::path archive;
    Opcoes op;
    Evento parar;
    std::atomic<std::int64_t> lidos{0};
    std::atomic<bool> falhou{false};
    evento::Evento acabou;
    // Set by the thread before `acabou`.
    std::exception_ptr erro;
    // Set by the thread before `acabou`: `erro` is a NotEnoughSpace and the download was
    // asked to stop.
    bool faltou_espaco = false;
    std::uint64_t geracao = 0;
    int fd = -1;  // the partial file, as the download writes it
    // Range answers of the index, by their first byte; every one is compared with the file
    // before the work is accepted.
    std::map<std::int64_t, std::string> indice;
    std::int64_t bytes_do_indice = 0;
    bool lendo_indice = true;
    // Position of the library's reads and the landed bytes known.
    std::int64_t pos = 0;
    std::int64_t disponivel = 0;
    int ultimo_pct = -1;
    std::vector<char> buf = std::vector<char>(static_cast<std::size_t>(BLOCO));
    // Free bytes the extraction may use, and what it has written.
    std::int64_t orcamento = 0;
    std::int64_t escritos = 0;
    // The links written so far (paths below the work folder): nothing is written through
    // them and no later link leads through them.
    std::set<std::string> links;
    // Folders' times, set once every entry is written (a write inside changes them), and
    // their permission bits.
    std::vector<std::pair<fs::path, struct timespec>> tempos_das_pastas;
    std::vector<std::pair<fs::path, mode_t>> modos_das_pastas;
    // The names the library gave that are not plain ASCII, reduced: compared with 7-Zip's
    // own before the work is accepted (the library writes names in Unicode's composed form).
    std::vector<std::string> nomes_nao_ascii;

    Estado(downloader::Md5Continuo& s, fs::path a, Opcoes o) : seguidor(s), archive(std::move(a)), op(std::move(o)) {}
    ~Estado() {
        if (fd >= 0) ::close(fd);
    }

    void trabalhar();
    void extrair(struct archive* a);
    void gravar_entrada(struct archive* a, struct archive_entry* e, const fs::path& base);
    void gravar_arquivo(struct archive* a, struct archive_entry* e, const fs::path& alvo, mode_t modo);
    void pular(struct archive* a);

    // The source's reads.
    la_ssize_t ler(const void** bloco);
    const std::string* bloco_do_indice(std::int64_t inicio);
    void aguardar(std::int64_t ate);
    void gastar(std::int64_t n) {
        escritos += n;
        if (escritos > orcamento)
            throw extractor::NotEnoughSpace(static_cast<std::uintmax_t>(escritos), static_cast<std::uintmax_t>(std::max<std::int64_t>(orcamento, 0)));
    }
};

namespace {

la_ssize_t ao_ler(struct archive* a, void* dados, const void** bloco) {
    auto* e = static_cast<Extracao::Estado*>(dados);
    try {
        return e->ler(bloco);
    } catch (const Parada&) {
        archive_set_error(a, ECANCELED, "parada");
    } catch (const std::exception& x) {
        archive_set_error(a, EIO, "%s", x.what());
    }
    e->falhou = true;
    return -1;
}

la_int64_t ao_buscar(struct archive*, void* dados, la_int64_t deslocamento, int de_onde) {
    auto* e = static_cast<Extracao::Estado*>(dados);
    std::int64_t novo = deslocamento;
    if (de_onde == SEEK_CUR) novo += e->pos;
    if (de_onde == SEEK_END) novo += e->op.total;
    if (novo < 0) return ARCHIVE_FATAL;
    e->pos = std::min(novo, e->op.total);
    return e->pos;
}

la_int64_t ao_pular(struct archive*, void* dados, la_int64_t n) {
    auto* e = static_cast<Extracao::Estado*>(dados);
    const std::int64_t antes = e->pos;
    e->pos = std::min(e->pos + std::max<la_int64_t>(n, 0), e->op.total);
    return e->pos - antes;
}

// A library failure as this module's text: the library's own message.
std::string erro_da_biblioteca(struct archive* a) {
    const char* m = archive_error_string(a);
    return m ? m : "erro da biblioteca de arquivos";
}

}  // namespace

// The block of the index that starts at `inicio`, asked for by range; null when its bytes
// landed in the file before the answer came (`disponivel` then covers them).
const std::string* Extracao::Estado::bloco_do_indice(std::int64_t inicio) {
    if (auto it = indice.find(inicio); it != indice.end()) return &it->second;
    const std::int64_t fim = std::min(inicio + BLOCO_INDICE, op.total) - 1;
    if (bytes_do_indice + (fim - inicio + 1) > LIMITE_INDICE) throw NaoContinua("índice grande demais");
    http::Pedido p = downloader::pedido_base(op.url);
    p.range_inicio = static_cast<std::uint64_t>(inicio);
    p.range_fim = static_cast<std::uint64_t>(fim);
    p.limite_corpo = static_cast<std::size_t>(BLOCO_INDICE) + 1;
    // However slowly the server answers, the request ends when the extraction is asked to
    // stop, and when the download has brought the bytes it asks for (or started the file
    // over): from then on they come from the file.
    auto no_arquivo = [this] { return seguidor.esperar(geracao, 0, nullptr); };
    p.interromper = [&] {
        if (parar.is_set()) return true;
        const std::int64_t n = no_arquivo();
        return n < 0 || n > fim;
    };
    http::Resposta r;
    try {
        r = http::executar(p);
    } catch (const http::ErroRede& x) {
        if (x.tipo() != http::Falha::Abortada) throw;
        if (parar.is_set()) throw Parada{};
        const std::int64_t n = no_arquivo();
        if (n < 0) throw NaoContinua("o download recomeçou o arquivo");
        if (n <= fim) throw;
        disponivel = std::max(disponivel, n);
        return nullptr;
    }
    // Only the very bytes asked for, of a file of the catalogue's size, serve.
    if (r.status != 206 || downloader::total_do_response(r, inicio) != op.total ||
        static_cast<std::int64_t>(r.corpo.size()) != fim - inicio + 1) {
        throw NaoContinua("o servidor não entregou a faixa do índice (" + std::to_string(r.status) + ")");
    }
    const auto cr = r.cabecalho("Content-Range");
    if (!cr || texto::minusculas_ascii(*cr).find("bytes " + std::to_string(inicio) + "-") == std::string::npos)
        throw NaoContinua("o servidor enviou outra faixa do índice");
    bytes_do_indice += fim - inicio + 1;
    return &indice.emplace(inicio, r.corpo).first->second;
}

void Extracao::Estado::aguardar(std::int64_t ate) {
    if (disponivel >= ate) return;
    const std::int64_t n = seguidor.esperar(geracao, ate, &parar);
    if (n < 0) {
        if (parar.is_set()) throw Parada{};
        throw NaoContinua("o download recomeçou o arquivo");
    }
    disponivel = n;
}

la_ssize_t Extracao::Estado::ler(const void** bloco) {
    if (parar.is_set()) throw Parada{};
    if (pos >= op.total) return 0;
    if (pos >= disponivel) {
        // What has landed may have grown since the last look.
        const std::int64_t agora = seguidor.esperar(geracao, 0, &parar);
        if (agora < 0) {
            if (parar.is_set()) throw Parada{};
            throw NaoContinua("o download recomeçou o arquivo");
        }
        disponivel = std::max(disponivel, agora);
    }
    if (pos >= disponivel) {
        const std::int64_t inicio = pos / BLOCO_INDICE * BLOCO_INDICE;
        if (lendo_indice || indice.count(inicio)) {
            // The index, before its bytes land: asked for by range.
            if (const std::string* b = bloco_do_indice(inicio)) {
                const auto desloc = static_cast<std::size_t>(pos - inicio);
                *bloco = b->data() + desloc;
                const auto n = static_cast<la_ssize_t>(b->size() - desloc);
                pos += n;
                return n;
            }
        }
        if (pos >= disponivel) aguardar(std::min(pos + BLOCO, op.total));
    }
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>({BLOCO, disponivel - pos, op.total - pos}));
    std::size_t feitos = 0;
    while (feitos < n) {
        const ssize_t r = ::pread(fd, buf.data() + feitos, n - feitos, static_cast<off_t>(pos) + static_cast<off_t>(feitos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), "leitura do arquivo baixado");
        if (r == 0) throw NaoContinua("o arquivo baixado ficou menor");
        feitos += static_cast<std::size_t>(r);
    }
    *bloco = buf.data();
    pos += static_cast<std::int64_t>(n);
    if (pos > lidos.load()) {
        lidos = pos;
        const int pct = static_cast<int>(pos * 100 / op.total);
        if (op.progresso && pct != ultimo_pct) {
            ultimo_pct = pct;
            op.progresso(static_cast<double>(pos) / static_cast<double>(op.total));
        }
    }
    return static_cast<la_ssize_t>(n);
}

void Extracao::Estado::pular(struct archive* a) {
    if (archive_read_data_skip(a) != ARCHIVE_OK) throw NaoContinua(erro_da_biblioteca(a));
}

void Extracao::Estado::gravar_arquivo(struct archive* a, struct archive_entry* e, const fs::path& alvo, mode_t modo) {
    if (archive_entry_size_is_set(e)) {
        const auto declarado = archive_entry_size(e);
        if (declarado > 0 && escritos + declarado > orcamento)
            throw extractor::NotEnoughSpace(static_cast<std::uintmax_t>(escritos + declarado),
                                            static_cast<std::uintmax_t>(std::max<std::int64_t>(orcamento, 0)));
    }
    // A later entry of the same name replaces the earlier one (a link too), as 7-Zip does.
    if (paths::existe_sem_seguir(alvo) && !paths::e_pasta_real(alvo)) fs::remove(alvo);
    // The permission bits as 7-Zip gives them (`modo`), under the umask; a file of mode 0 is
    // written through the descriptor all the same.
    Descritor saida(::open(alvo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modo));
    if (saida.fd < 0)
        throw fs::filesystem_error("não foi possível criar o arquivo", alvo, std::error_code(errno, std::generic_category()));
    const void* dados = nullptr;
    size_t tamanho = 0;
    la_int64_t desloc = 0;
    std::int64_t fim = 0;
    while (true) {
        const int r = archive_read_data_block(a, &dados, &tamanho, &desloc);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            if (parar.is_set()) throw Parada{};
            throw NaoContinua(erro_da_biblioteca(a));
        }
        // Data past the declared size: 7-Zip stops there and calls the archive damaged.
        if (archive_entry_size_is_set(e) && desloc + static_cast<la_int64_t>(tamanho) > archive_entry_size(e))
            throw NaoContinua("dados além do tamanho declarado");
        gastar(static_cast<std::int64_t>(tamanho));
        const char* p = static_cast<const char*>(dados);
        std::size_t resta = tamanho;
        off_t onde = static_cast<off_t>(desloc);
        while (resta > 0) {
            const ssize_t w = ::pwrite(saida.fd, p, resta, onde);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                throw fs::filesystem_error("não foi possível gravar o arquivo", alvo,
                                           std::error_code(errno, std::generic_category()));
            p += w;
            onde += w;
            resta -= static_cast<std::size_t>(w);
        }
        fim = std::max<std::int64_t>(fim, onde);
    }
    // Holes at the end of a sparse entry.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > fim) {
        if (::ftruncate(saida.fd, static_cast<off_t>(archive_entry_size(e))) != 0)
            throw fs::filesystem_error("não foi possível gravar o arquivo", alvo,
                                       std::error_code(errno, std::generic_category()));
    }
    if (archive_entry_mtime_is_set(e)) {
        const struct timespec tempos[2] = {{0, UTIME_OMIT},
                                           {static_cast<time_t>(archive_entry_mtime(e)), archive_entry_mtime_nsec(e)}};
        ::futimens(saida.fd, tempos);
    }
    const int fd = saida.fd;
    saida.fd = -1;
    if (::close(fd) != 0)
        throw fs::filesystem_error("não foi possível gravar o arquivo", alvo, std::error_code(errno, std::generic_category()));
}

void Extracao::Estado::gravar_entrada(struct archive* a, struct archive_entry* e, const fs::path& base) {
    const char* cru = archive_entry_pathname_utf8(e);
    if (!cru) cru = archive_entry_pathname(e);
    const std::string nome = cru ? cru : "";
    const std::string rel = relativo_reduzido(nome);
    if (rel.empty()) return pular(a);
    if (std::any_of(rel.begin(), rel.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        nomes_nao_ascii.push_back(rel);
    // Nothing is written through a link of this archive (7-Zip fails such an entry): the
    // tools decide, after the download.
    for (auto barra = rel.find('/'); !links.empty() && barra != std::string::npos; barra = rel.find('/', barra + 1)) {
        if (links.count(rel.substr(0, barra))) throw NaoContinua("entrada dentro de um link: " + rel);
    }
    const auto tipo = archive_entry_filetype(e);
    if (links.count(rel)) {
        // A later file of a link's name replaces the link, as 7-Zip does.
        if (tipo != AE_IFREG && tipo != AE_IFIFO) throw NaoContinua("outra entrada no lugar de um link: " + rel);
        fs::remove(paths::juntar_seguro(base, rel));
        links.erase(rel);
    }
    fs::path alvo;
    try {
        alvo = paths::juntar_seguro_real(base, rel);
    } catch (const paths::CaminhoInseguro& x) {
        registrar(std::string("entrada ignorada: ") + x.what());
        return pular(a);
    }
    if (tipo == AE_IFDIR) {
        fs::create_directories(alvo);
        modos_das_pastas.emplace_back(alvo, archive_entry_perm(e));
        if (archive_entry_mtime_is_set(e))
            tempos_das_pastas.emplace_back(alvo, tempo_de(archive_entry_mtime(e), archive_entry_mtime_nsec(e)));
        return pular(a);
    }
    fs::create_directories(alvo.parent_path());
    // Folders made just now are real ones; anything else on the way is checked again.
    if (!paths::dentro_real(base, alvo)) {
        registrar("entrada fora da pasta ignorada: " + rel);
        return pular(a);
    }
    if (archive_entry_hardlink(e) || archive_entry_hardlink_utf8(e)) throw NaoContinua("link físico: " + rel);
    if (paths::e_pasta_real(alvo)) throw NaoContinua("entrada no lugar de uma pasta: " + rel);
    // 7-Zip writes a pipe's entry (as `7z a -si` stores one) as a plain file of its bytes,
    // with the bits of a file that has none of its own; a file's own bits are kept, none at
    // all included. What the library makes of a device's or a socket's bytes differs: the
    // tools decide.
    if (tipo == AE_IFREG || tipo == AE_IFIFO)
        return gravar_arquivo(a, e, alvo, tipo == AE_IFREG ? archive_entry_perm(e) & 0777 : 0666);
    if (tipo != AE_IFLNK) throw NaoContinua("entrada especial: " + rel);
    const char* s = archive_entry_symlink_utf8(e) ? archive_entry_symlink_utf8(e) : archive_entry_symlink(e);
    const std::string escrito = s ? s : "";
    // 7-Zip's rule: the target only leads down from the link's folder, and never through an
    // earlier link of the archive (nor is it one's own name again).
    bool por_outro = false;
    std::string caminho = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    for (std::size_t inicio = 0; !por_outro && inicio <= escrito.size();) {
        std::size_t fim = escrito.find('/', inicio);
        if (fim == std::string::npos) fim = escrito.size();
        const std::string parte = escrito.substr(inicio, fim - inicio);
        inicio = fim + 1;
        if (parte.empty() || parte == ".") continue;
        caminho += (caminho.empty() ? "" : "/") + parte;
        por_outro = links.count(caminho) > 0;
    }
    if (por_outro || !paths::relativo_seguro(escrito))
        throw extractor::detail::link_perigoso(archive, rel, escrito);
    if (paths::existe_sem_seguir(alvo)) fs::remove(alvo);
    fs::create_symlink(sem_barras_repetidas(escrito), alvo);
    links.insert(rel);
    if (archive_entry_mtime_is_set(e)) marcar_tempo(alvo, tempo_de(archive_entry_mtime(e), archive_entry_mtime_nsec(e)));
    pular(a);
}

void Extracao::Estado::extrair(struct archive* a) {
    const std::string sufixo = texto::minusculas_ascii(paths::sufixo(archive.filename().string()));
    if (sufixo == ".7z") {
        archive_read_support_format_7zip(a);
    } else {
        archive_read_support_format_zip_seekable(a);
    }
    archive_read_set_read_callback(a, ao_ler);
    archive_read_set_seek_callback(a, ao_buscar);
    archive_read_set_skip_callback(a, ao_pular);
    archive_read_set_callback_data(a, this);
    if (archive_read_open1(a) != ARCHIVE_OK) {
        if (parar.is_set()) throw Parada{};
        throw NaoContinua(erro_da_biblioteca(a));
    }
    const fs::path base = fs::absolute(op.pasta);
    bool primeira = true;
    while (true) {
        if (parar.is_set()) throw Parada{};
        struct archive_entry* e = nullptr;
        const int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            if (parar.is_set()) throw Parada{};
            throw NaoContinua(erro_da_biblioteca(a));
        }
        if (primeira) {
            // The index is read: from here on the reads follow the download.
            primeira = false;
            lendo_indice = false;
            if (archive_read_has_encrypted_entries(a) > 0) throw NaoContinua("arquivo protegido por senha");
        }
        if (archive_entry_is_encrypted(e)) throw NaoContinua("entrada protegida por senha");
        gravar_entrada(a, e, base);
    }
    if (primeira) throw NaoContinua("nenhuma entrada");
    const mode_t umask_ = mascara();
    for (const auto& [pasta, modo] : modos_das_pastas) marcar_modo(pasta, modo_de_pasta(modo, umask_));
    for (auto it = tempos_das_pastas.rbegin(); it != tempos_das_pastas.rend(); ++it) marcar_tempo(it->first, it->second);
}

void Extracao::Estado::trabalhar() {
    try {
        const auto l = seguidor.leitor(&parar);
        if (!l) throw Parada{};
        fd = l->fd;
        geracao = l->geracao;
        disponivel = std::max<std::int64_t>(seguidor.esperar(geracao, 0, &parar), 0);
        // The rest of the archive still has to land beside what is extracted.
        const auto livre = static_cast<std::int64_t>(std::min<std::uintmax_t>(extractor::detail::free_bytes(op.pasta), INT64_MAX / 2));
        orcamento = livre - std::max<std::int64_t>(op.total - disponivel, 0);
        std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
        if (!a) throw NaoContinua("sem memória para a biblioteca de arquivos");
        extrair(a.get());
    } catch (const Parada&) {
        erro = std::make_exception_ptr(extractor::ExtractionCancelled());
    } catch (const fs::filesystem_error& x) {
        if (x.code() == std::errc::no_space_on_device || x.code().value() == EDQUOT) {
            erro = std::make_exception_ptr(extractor::NotEnoughSpace(
                static_cast<std::uintmax_t>(escritos + std::max<std::int64_t>(op.total - lidos.load(), 0)),
                extractor::detail::free_bytes(op.pasta)));
        } else {
            erro = std::make_exception_ptr(NaoContinua(x.what()));
        }
    } catch (const extractor::NotEnoughSpace&) {
        erro = std::current_exception();
    } catch (const extractor::ExtractionError&) {
        // A refusal that 7-Zip makes too (a dangerous link): said once the file is checked.
        erro = std::current_exception();
    } catch (const NaoContinua&) {
        erro = std::current_exception();
    } catch (const std::exception& x) {
        erro = std::make_exception_ptr(NaoContinua(x.what()));
    } catch (...) {
        erro = std::make_exception_ptr(NaoContinua("falha desconhecida"));
    }
    if (erro) falhou = true;
    bool sem_espaco = false;
    if (erro && !parar.is_set()) {
        try {
            std::rethrow_exception(erro);
        } catch (const extractor::NotEnoughSpace&) {
            sem_espaco = true;
        } catch (...) {
        }
    }
    faltou_espaco = sem_espaco;
    acabou.set();
    // The rest of the archive has no room to land: the download ends too, its partial
    // file kept for when room is made.
    if (sem_espaco) {
        registrar("sem espaço; o download para");
        seguidor.parar_download();
    }
}

bool suportado(const fs::path& archive) {
    const std::string nome = archive.filename().string();
    const std::string s = texto::minusculas_ascii(paths::sufixo(nome));
    return s == ".7z" || s == ".zip";
}

Extracao::Extracao(downloader::Md5Continuo& seguidor, const fs::path& archive, Opcoes opcoes)
    : estado_(std::make_shared<Estado>(seguidor, archive, std::move(opcoes))) {
    auto& e = *estado_;
    if (!suportado(archive)) throw NaoContinua("formato não lido durante o download");
    if (e.op.total <= 0) throw NaoContinua("tamanho desconhecido");
    if (e.op.url.empty()) throw NaoContinua("sem endereço");
    // The work folder starts empty: nothing an earlier run left mixes with this archive.
    std::error_code ec;
    fs::remove_all(e.op.pasta, ec);
    fs::create_directories(e.op.pasta);
    trabalho_ = std::thread([estado = estado_] { estado->trabalhar(); });
}

Extracao::~Extracao() {
    estado_->parar.set();
    if (trabalho_.joinable()) trabalho_.join();
    if (!aceita_) {
        std::error_code ec;
        fs::remove_all(estado_->op.pasta, ec);
    }
}

std::int64_t Extracao::lidos() const { return estado_->lidos.load(); }

std::exception_ptr Extracao::sem_espaco() const {
    const auto& e = *estado_;
    if (!e.acabou.is_set() || !e.faltou_espaco) return nullptr;
    return e.erro;
}

bool Extracao::perto(std::int64_t baixados) const {
    const std::int64_t lidos = estado_->lidos.load();
    return !estado_->falhou.load() && lidos > 0 && baixados - lidos <= PERTO;
}

void Extracao::concluir(const fs::path& archive, const Evento* cancel) {
    auto& e = *estado_;
    while (!e.acabou.wait(std::chrono::milliseconds(50))) {
        if (cancel && cancel->is_set()) e.parar.set();
    }
    trabalho_.join();
    auto recusar = [&](const std::string& motivo) {
        std::error_code ec;
        fs::remove_all(e.op.pasta, ec);
        // The folder is the caller's again (the tools extract into it next).
        aceita_ = true;
        registrar(motivo + "; extraindo depois do download");
        throw NaoContinua(motivo);
    };
    // A refusal that 7-Zip makes too, said once every byte read is known to be the file's.
    std::exception_ptr recusa;
    if (e.erro) {
        try {
            std::rethrow_exception(e.erro);
        } catch (const extractor::ExtractionCancelled&) {
            if (cancel && cancel->is_set()) throw;
            recusar("parada");
        } catch (const NaoContinua& x) {
            recusar(x.what());
        } catch (const extractor::NotEnoughSpace&) {
            throw;
        } catch (const extractor::ExtractionError&) {
            recusa = e.erro;
        }
    }
    // Every byte the library read is a byte of the file whose MD5 matched.
    struct stat lido {}, baixado {};
    if (::fstat(e.fd, &lido) != 0 || ::stat(archive.c_str(), &baixado) != 0 || lido.st_dev != baixado.st_dev ||
        lido.st_ino != baixado.st_ino || lido.st_size != e.op.total)
        recusar("o arquivo lido não é o baixado");
    if (e.seguidor.esperar(e.geracao, 0, nullptr) < 0) recusar("o download recomeçou o arquivo");
    std::string no_disco;
    for (const auto& [inicio, bytes] : e.indice) {
        no_disco.resize(bytes.size());
        if (::pread(e.fd, no_disco.data(), bytes.size(), static_cast<off_t>(inicio)) !=
                static_cast<ssize_t>(bytes.size()) ||
            no_disco != bytes)
            recusar("a faixa do índice difere do arquivo baixado");
    }
    if (recusa) std::rethrow_exception(recusa);
    // Names as 7-Zip writes them, byte for byte: the library gives every name in Unicode's
    // composed form, so an archive that stores one otherwise (accents as combining marks, as
    // some systems write them, or one name in both forms) is the tools' to extract.
    if (const auto sete = paths::seven_zip()) {
        const auto caminhos = extractor::detail::caminhos_7z(*sete, archive, cancel);
        if (!caminhos) {
            if (cancel && cancel->is_set()) throw extractor::ExtractionCancelled();
            recusar("o 7-Zip não listou o arquivo");
        }
        std::vector<std::string> do_7zip;
        for (const auto& c : *caminhos) {
            std::string rel = relativo_reduzido(c);
            if (std::any_of(rel.begin(), rel.end(), [](char x) { return static_cast<unsigned char>(x) >= 0x80; }))
                do_7zip.push_back(std::move(rel));
        }
        std::vector<std::string> lidos = e.nomes_nao_ascii;
        std::sort(lidos.begin(), lidos.end());
        std::sort(do_7zip.begin(), do_7zip.end());
        if (lidos != do_7zip) recusar("nomes diferentes dos que o 7-Zip escreve");
    }
    if (texto::minusculas_ascii(paths::sufixo(archive.filename().string())) == ".zip") {
        try {
            zip_como_o_7zip(archive, fs::absolute(e.op.pasta));
        } catch (const NaoContinua& x) {
            recusar(x.what());
        }
    }
    aceita_ = true;
}

}  // namespace tavix::extracao_continua
