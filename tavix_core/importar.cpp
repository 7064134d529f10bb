/*
 * Brings a game the user picked into its console's folder, under the name the catalogue gives it
 * when it is known there. importar() checks the source, settles the name and makes a temporary
 * area; importar_na_area() then extracts, copies or moves the source into that area, tidies it,
 * finds what the emulator opens and moves the result into place. The game reaches the console
 * folder only in the last steps, after the final cancel check, and the area is deleted on every
 * way out. File system errors and refused paths leave importar() as ErroImportacao with a text in
 * both languages; a cancel leaves as ImportacaoCancelada.
 */
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <vector>

#include "tavix_core/emulators.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/pacote_parceiro.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::importar {

namespace {

constexpr const char* TAG = "IMPORTAR";

// Notice files: they may sit beside a wrapper folder.
const std::set<std::string> AVISO_EXTS = {".md", ".diz", ".nfo", ".txt", ".url"};
// Disc-structure folders are never wrappers: gamelists point inside them.
const std::set<std::string> ESTRUTURA_DE_DISCO = {"ps3_game", "code", "content", "game"};
// Repack leftovers.
const std::vector<std::string> PASTA_REDIST = {"redist", "prereq", "directx", "vcredist"};
// limpar_repack() deletes these whatever the name. A ".txt" goes only when its name holds a word
// of CREDITO_TXT, so other text files stay.
const std::set<std::string> CREDITO_EXTS = {".htm", ".html", ".diz", ".nfo", ".url"};
// Looked for anywhere in the lowercase name without its extension: "Leia-me.txt" matches through
// "leia".
const std::vector<std::string> CREDITO_TXT = {"read_me", "readme", "leia", "instruc", "steamrip"};
// A wrapper is first renamed to its name plus this, so a child of the same name can come up.
constexpr const char* SUFIXO_ACHATAR = ".__flatten__";

using texto::minusculas;

// Lowercase and with its dot, the form in which the sets here spell their extensions.
std::string ext_minuscula(const fs::path& p) { return minusculas(paths::sufixo(p.filename().string())); }

// A plain substring search that minds case, so callers pass `s` already in lowercase.
bool contem_algum(const std::string& s, const std::vector<std::string>& partes) {
    return std::any_of(partes.begin(), partes.end(),
                       [&](const std::string& p) { return s.find(p) != std::string::npos; });
}

using paths::existe_sem_seguir;
bool pasta_real(const fs::path& p) { return paths::e_pasta_real(p); }

// A folder named "x.txt" is no notice: achatar() may rename or replace a notice, which must never
// happen to a folder of game files.
bool e_aviso(const fs::path& p) { return !pasta_real(p) && AVISO_EXTS.count(ext_minuscula(p)) > 0; }

// Entries of a folder in name order; raises on an unreadable folder.
std::vector<fs::path> entradas(const fs::path& pasta) {
    // The list is complete before it is returned, so callers can rename and delete entries while
    // they walk it. The iterator's own order is unspecified; sorting makes the result repeatable.
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path());
    std::sort(r.begin(), r.end());
    return r;
}

// Never returns, which lets a function with a result end its catch block on this call. Only the
// first path of the error is named; for mover() that is the source.
[[noreturn]] void falha_de_disco(const fs::filesystem_error& e) {
    // The system's text in Portuguese (as it always read), its cause in the player's language.
    const i18n::Valor causa(i18n::Frase{e.code().message(), paths::causa(e.code()).na_lingua});
    if (e.path1().empty()) throw ErroImportacao(i18n::frase("importar.falha_no_disco", {{"causa", causa}}));
    throw ErroImportacao(
        i18n::frase("importar.falha_no_disco_em", {{"causa", causa}, {"caminho", e.path1().string()}}));
}

// A null `cancel` means the work cannot be cancelled.
void verificar_cancelamento(const extractor::Evento* cancel) {
    if (cancel && cancel->is_set()) throw ImportacaoCancelada();
}

// Moves a file or a folder; across file systems it copies (keeping times and links) and
// then deletes the original.
void mover(const fs::path& de, const fs::path& para) {
    // A rename is tried first: inside one file system it moves even a large game without copying
    // its data. Only "cross-device" leads on to the copy; any other error, such as a refused
    // permission, is raised with the source still in place.
    std::error_code ec;
    fs::rename(de, para, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("mover", de, para, ec);
    if (pasta_real(de)) {
        // Links are recreated as links, not followed. The original is deleted only once the whole
        // copy has returned without raising.
        fs::copy(de, para, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(de);
    } else {
        // No callback and no cancel here, since the final placing must not stop halfway. A failed
        // copy raises before the line that removes the source.
        detail::copiar(de, para, {}, {}, 0.0, 0.0, nullptr);
        fs::remove(de);
    }
}

std::string texto_hex(const unsigned char* b, std::size_t n) {
    // Two digits a byte, the high half first: 0x3f gives "3f".
    static const char* digitos = "0123456789abcdef";
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
        r += digitos[b[i] >> 4];
        r += digitos[b[i] & 0x0f];
    }
    return r;
}

// The first 10 hexadecimal digits of a random version-4 UUID: 40 random bits.
std::string dez_hex() {
    unsigned char b[5];
    // RAND_bytes returns 1 only on success. Without it the system's random device serves, as
    // area_de_trabalho() draws again when a name is taken.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    return texto_hex(b, sizeof b);
}

// Keeps a step inside its share of the bar: in 0.1 + 0.6 * f, an f of 1.2 would show 0.82, past
// the 0.75 that the next step reports.
double limitar(double f) { return std::clamp(f, 0.0, 1.0); }

// Reports progress, or does nothing when the callback is empty. It holds a reference, so the
// options it was built from must outlive it.
struct Passos {
    const Progress& cb;
    void operator()(const std::string& mensagem, double fracao) const {
        if (cb) cb(mensagem, fracao);
    }
};

}  // namespace

namespace detail {

namespace {

// A descriptor closed on every way out.
struct Descritor {
    // -1 means nothing is open; the destructor and fechar() both skip it.
    int fd = -1;
    ~Descritor() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; false (errno set) when the close failed.
    bool fechar() {
        if (fd < 0) return true;
        // The field is cleared before the close, so the destructor cannot close the same number
        // again, even after a failure. By then the number may belong to a file opened by another
        // thread.
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

// The default argument reads errno at the moment of the call, so call this straight after the
// system call that failed.
fs::filesystem_error erro_do_sistema(const char* operacao, const fs::path& p, int erro = errno) {
    return fs::filesystem_error(operacao, p, std::error_code(erro, std::generic_category()));
}

// One block: in-kernel while the file systems allow it, else read and write. The bytes
// copied (0 at the end of the source); -1 with errno set on failure.
ssize_t copiar_bloco(int in, int out, bool& no_nucleo, std::vector<char>& bloco) {
    if (no_nucleo) {
        ssize_t n;
        do {
            // Null offsets make the kernel use and advance the descriptors' own positions, so the
            // read and write path can take over exactly where this one stopped.
            n = ::copy_file_range(in, nullptr, out, nullptr, BLOCO_DE_COPIA, 0);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return n;
        // These codes mean the kernel or this pair of file systems will not copy this way. Any
        // other, such as a full disk, is a real failure and ends the copy.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return -1;
        // Kept by the caller between blocks, so the refused call is not tried again for the rest
        // of the file.
        no_nucleo = false;
    }
    // Allocated only when the fallback is needed, then reused for every later block.
    if (bloco.empty()) bloco.resize(BLOCO_DE_COPIA);
    std::size_t lidos = 0;
    // A read may return less than was asked. Filling the block until the source ends means that a
    // result of 0 is given only at the true end.
    while (lidos < bloco.size()) {
        const ssize_t r = ::read(in, bloco.data() + lidos, bloco.size() - lidos);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        lidos += static_cast<std::size_t>(r);
    }
    std::size_t escritos = 0;
    // A write may also take only part of the data; the loop sends the remainder.
    while (escritos < lidos) {
        const ssize_t w = ::write(out, bloco.data() + escritos, lidos - escritos);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        escritos += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(lidos);
}

}  // namespace

// Copies one regular file block by block, then gives it the source's times and mode. `destino`
// must not exist yet. Progress runs from `inicio` to `inicio + fatia`: with 0.3 and 0.4, half the
// file shows 0.5.
void copiar(const fs::path& origem, const fs::path& destino, const Progress& progress,
            const std::string& mensagem, double inicio, double fatia, const extractor::Evento* cancel) {
    Descritor in{::open(origem.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) falha_de_disco(erro_do_sistema("abrir", origem));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) falha_de_disco(erro_do_sistema("copiar", origem));
    // The block copy takes files only; a folder needs `mover`.
    if (!S_ISREG(st.st_mode)) falha_de_disco(erro_do_sistema("copiar", origem, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // O_EXCL makes an existing destination fail here, before the try block, so the cleanup below
    // deletes only a file that this call created. Mode 0600 keeps the partial copy private until
    // the real mode is set.
    Descritor out{::open(destino.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) falha_de_disco(erro_do_sistema("criar", destino));
    try {
        const auto total = static_cast<std::uint64_t>(st.st_size);
        // An empty file has a total of 0; dividing by 1 instead avoids 0 / 0.
        const double base = total > 0 ? static_cast<double>(total) : 1.0;
        std::uint64_t copiados = 0;
        std::vector<char> bloco;
        bool no_nucleo = true;
        for (;;) {
            // Checked before each block, so a cancel waits for one block at most.
            verificar_cancelamento(cancel);
            const ssize_t n = copiar_bloco(in.fd, out.fd, no_nucleo, bloco);
            if (n < 0) throw erro_do_sistema("copiar", destino);
            if (n == 0) break;
            copiados += static_cast<std::uint64_t>(n);
            // The limit of 1.0 holds the bar in its share when the source grows during the copy.
            if (progress) progress(mensagem, inicio + fatia * std::min(static_cast<double>(copiados) / base, 1.0));
        }
        const struct timespec tempos[2] = {st.st_atim, st.st_mtim};
        // Times come after the last write, which would change them again. The close comes last, as
        // the other two need the descriptor, and it is checked because some file systems report a
        // failed write only then.
        if (::futimens(out.fd, tempos) != 0 || ::fchmod(out.fd, st.st_mode & 07777) != 0 || !out.fechar()) {
            throw erro_do_sistema("copiar", destino);
        }
    } catch (...) {
        // Runs for every exception, a cancel included: no partial file stays behind. The
        // descriptor is already -1 if the close itself failed, so this call is then harmless.
        out.fechar();
        std::error_code ec;
        fs::remove(destino, ec);
        try {
            // Rethrown to sort it by type: a file system error becomes ErroImportacao, while
            // ImportacaoCancelada and the rest go on unchanged.
            throw;
        } catch (const fs::filesystem_error& e) {
            falha_de_disco(e);
        }
    }
}

}  // namespace detail

std::vector<std::string> consoles_disponiveis() {
    std::vector<std::string> r;
    try {
        std::error_code ec;
        // With `ec` nothing raises on a missing folder: the list is empty. An error midway ends
        // the loop and keeps the names found so far.
        for (fs::directory_iterator it(paths::DEFAULT_ROMS_DIR, ec), fim; !ec && it != fim; it.increment(ec)) {
            // A separate code, because the loop condition tests `ec`: one unreadable entry is
            // skipped without ending the listing. A link to a folder counts as a folder.
            std::error_code e2;
            if (!it->is_directory(e2)) continue;
            const std::string nome = it->path().filename().string();
            if (minusculas(nome) == "sfc") continue;
            r.push_back(nome);
        }
    } catch (...) {
        return {};
    }
    std::sort(r.begin(), r.end());
    return r;
}

// Lifts the contents of a wrapper folder into `dest_dir`, level by level, and returns how many
// levels it lifted. "Jogo/Jogo v1/data" beside "Jogo/readme.txt" becomes "Jogo/data", one level.
// It does not raise on an unreadable folder or a failed rename; it returns the count reached.
int achatar(const fs::path& dest_dir, int max_niveis) {
    int niveis = 0;
    const std::string proprio = minusculas(dest_dir.filename().string());
    while (niveis < max_niveis) {
        std::vector<fs::path> itens;
        try {
            itens = entradas(dest_dir);
        } catch (...) {
            return niveis;
        }
        // A wrapper is the only folder at its level, with nothing but notice files beside it. A
        // second folder or any other file ends the search, since lifting would then mix contents
        // that belong apart.
        std::optional<fs::path> sub;
        bool so_avisos = true;
        for (const auto& e : itens) {
            if (pasta_real(e)) {
                if (sub) {
                    so_avisos = false;
                    break;
                }
                sub = e;
            } else if (!e_aviso(e)) {
                so_avisos = false;
                break;
            }
        }
        if (!sub || !so_avisos) return niveis;
        const std::string nome_sub = sub->filename().string();
        const std::string baixo = minusculas(nome_sub);
        const bool estrutura = ESTRUTURA_DE_DISCO.count(baixo) > 0 ||
                               (baixo.size() > 4 && baixo.compare(baixo.size() - 4, 4, ".ps3") == 0);
        // A folder with the name of `dest_dir` itself is lifted even when that name looks like
        // disc structure: for a game called "Code", an inner "code" is its wrapper.
        if (baixo != proprio && estrutura) return niveis;
        try {
            const fs::path aparte = dest_dir / (nome_sub + SUFIXO_ACHATAR);
            fs::rename(*sub, aparte);
            const auto filhos = entradas(aparte);
            // All children are checked before the first one moves. On a clash with anything but a
            // notice, the wrapper gets its name back and the tree is as it was.
            for (const auto& f : filhos) {
                const fs::path alvo = dest_dir / f.filename();
                if (existe_sem_seguir(alvo) && !e_aviso(alvo)) {
                    fs::rename(aparte, *sub);
                    return niveis;
                }
            }
            for (const auto& f : filhos) {
                const fs::path alvo = dest_dir / f.filename();
                if (existe_sem_seguir(alvo)) {
                    // Only a notice file can be in the way here; it steps aside.
                    const std::string n = alvo.filename().string();
                    const std::string ext = paths::sufixo(n);
                    // "readme.txt" becomes "readme (aviso).txt"; one already there from an earlier
                    // level is replaced.
                    const fs::path aviso = dest_dir / (paths::radical(n) + " (aviso)" + ext);
                    if (existe_sem_seguir(aviso)) fs::remove(aviso);
                    fs::rename(alvo, aviso);
                }
                fs::rename(f, alvo);
            }
            // Plain remove, which works on an empty folder only: if anything were left inside, it
            // would raise instead of deleting it.
            fs::remove(aparte);
            ++niveis;
        } catch (...) {
            return niveis;
        }
    }
    return niveis;
}

// Looks only at the direct entries of `dest_dir` and returns the names it really deleted.
std::vector<std::string> limpar_repack(const fs::path& dest_dir) {
    std::vector<fs::path> itens;
    try {
        itens = entradas(dest_dir);
    } catch (...) {
        return {};
    }
    std::vector<fs::path> sobras;
    for (const auto& e : itens) {
        const std::string nome = minusculas(e.filename().string());
        if (pasta_real(e)) {
            // A folder needs both the leading underscore and one of the words: "_CommonRedist"
            // goes, "DirectX" stays.
            if (!nome.empty() && nome[0] == '_' && contem_algum(nome, PASTA_REDIST)) sobras.push_back(e);
            continue;
        }
        const std::string ext = paths::sufixo(nome);
        if (CREDITO_EXTS.count(ext) || (ext == ".txt" && contem_algum(paths::radical(nome), CREDITO_TXT))) {
            sobras.push_back(e);
        }
    }
    // An incomplete package is better shown as it came than emptied.
    if (sobras.size() == itens.size()) return {};
    std::vector<std::string> removidos;
    for (const auto& s : sobras) {
        // A leftover that cannot be deleted stays, is missing from the result and does not stop
        // the others.
        std::error_code ec;
        fs::remove_all(s, ec);
        if (!ec) removidos.push_back(s.filename().string());
    }
    return removidos;
}

// Makes an empty folder with a random name under the console's temporary folder. The caller owns
// it and must delete it.
fs::path area_de_trabalho(const std::string& sistema, const std::string& prefixo) {
    try {
        const fs::path temp = paths::temp_dir(sistema);
        for (int tentativa = 0; tentativa < 100; ++tentativa) {
            const fs::path area = paths::juntar_seguro(temp, prefixo + dez_hex());
            if (!fs::create_directory(area)) continue;  // taken: draw another name
            try {
                // An area that could not be marked is deleted again before the error goes on to
                // the handlers below.
                jobs::marcar_dono(area);
            } catch (...) {
                std::error_code ec;
                fs::remove_all(area, ec);
                throw;
            }
            return area;
        }
        throw ErroImportacao(i18n::frase("importar.sem_area", {{"pasta", temp.string()}}));
    } catch (const fs::filesystem_error& e) {
        falha_de_disco(e);
    } catch (const paths::CaminhoInseguro& e) {
        throw ErroImportacao(e.what(), e.na_lingua());
    }
}

// True when each file found is a ".txt", a ".nfo" or a fake ROM, so an empty folder passes too.
// importar_na_area() deletes the folder on true, so any doubt, such as an unreadable folder, must
// give false.
bool so_esqueleto(const fs::path& pasta) {
    try {
        if (!pasta_real(pasta)) return false;
        for (const auto& f : paths::varrer(pasta, true)) {
            const std::string ext = ext_minuscula(f);
            if (ext == ".txt" || ext == ".nfo") continue;
            if (!fakeroms::is_fake(f)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// The file the emulator opens is a disc index (".cue", ".gdi"...) inside the working folder,
// and other files lie beside it there: its tracks, which must travel with it.
bool indice_com_faixas(const fs::path& resolvido, const fs::path& trabalho) {
    // Gives "disc/x.cue" for a file inside the working folder, and a path that begins with ".."
    // for one outside it, which is refused.
    const fs::path relativo = resolvido.lexically_relative(trabalho);
    if (!emulators::PLAYLIST_EXTS.count(ext_minuscula(resolvido)) || relativo.empty() || *relativo.begin() == "..") {
        return false;
    }
    try {
        for (const auto& f : paths::varrer(trabalho, true)) {
            if (f != resolvido && !e_aviso(f)) return true;
        }
    } catch (...) {
    }
    return false;
}

// What the final move takes and the name it gets in the console folder. The launchable path is
// either the target itself or a path relative to it; for PS3 both stay unset, as ancora_ps3()
// supplies it.
struct Alvo {
    fs::path o_que_vai;
    std::string nome;
    std::optional<fs::path> lancavel_relativo;  // for folder systems: the path inside the game folder
    bool lancavel_e_o_alvo = false;
};

// Works only inside `area`, which the caller made and deletes, until the game is put in place.
// Returns the final path in `system_dir`.
fs::path importar_na_area(const std::string& sistema, const fs::path& arquivo, const OpcoesImportar& op,
                          const fs::path& system_dir, const fs::path& area, const std::string& nome_jogo,
                          const std::optional<std::string>& storage_file) {
    const Passos passo{op.progress};
    const std::string nome_fonte = arquivo.filename().string();
    const std::string ext_fonte = ext_minuscula(arquivo);
    const std::string sis = minusculas(sistema);
    const bool ps3 = sis == "ps3";
    const bool pacote = fakeroms::mantem_pacote(sistema, nome_fonte);
    // A subfolder with the game's name, so that the folder can be moved whole.
    fs::path trabalho = paths::juntar_seguro(area, nome_jogo);

    // 4. The source into the working folder.
    if (ps3 && ext_fonte == ".iso" && !pasta_real(arquivo)) {
        const std::string msg = i18n::t("importar.abrindo", {{"name", nome_fonte}});
        passo(msg, 0.1);
        std::optional<fs::path> aberto;
        try {
            aberto = prateleira::extrair_iso_ps3(
                arquivo, trabalho, [&](double f, const std::string&) { passo(msg, 0.1 + 0.65 * limitar(f)); },
                op.cancel);
        } catch (const extractor::ExtractionCancelled&) {
            throw ImportacaoCancelada();
        }
        // No result means the image was not opened; it is then copied as it is and handled as a
        // file.
        if (!aberto) {
            fs::create_directories(trabalho);
            detail::copiar(arquivo, trabalho / nome_fonte, op.progress, i18n::t("importar.copiando", {{"name", nome_fonte}}),
                           0.3, 0.45, op.cancel);
        }
    } else if (extractor::is_archive(arquivo) && !pacote) {
        const std::string msg = i18n::t("importar.extraindo", {{"name", nome_fonte}});
        passo(msg, 0.1);
        fs::create_directories(trabalho);
        extractor::OpcoesExtracao ex;
        ex.senha = op.senha;
        ex.cancel = op.cancel;
        ex.tolerate_symlink_errors = ext_fonte == ".wsquashfs";
        ex.progress_cb = [&](double f, const std::string&) { passo(msg, 0.1 + 0.6 * limitar(f)); };
        try {
            extractor::extract(arquivo, trabalho, ex);
        } catch (const extractor::ExtractionCancelled&) {
            // Callers know only the importer's own cancel type, so the extractor's is translated.
            throw ImportacaoCancelada();
        }
    } else {
        fs::create_directories(trabalho);
        // A folder can come in only by moving, because copiar() accepts regular files alone. It
        // lands one level down, as a wrapper that achatar() can lift.
        if (op.mover) {
            passo(i18n::t("importar.movendo", {{"name", nome_fonte}}), 0.3);
            mover(arquivo, trabalho / nome_fonte);
        } else {
            detail::copiar(arquivo, trabalho / nome_fonte, op.progress, i18n::t("importar.copiando", {{"name", nome_fonte}}),
                           0.3, 0.4, op.cancel);
        }
    }

    verificar_cancelamento(op.cancel);
    passo(i18n::t("importar.organizando"), 0.75);

    // 6. What the emulator opens.
    fs::path resolvido;
    if (pacote) {
        // A package that stays closed has nothing to tidy: the file itself is what the emulator
        // opens.
        resolvido = trabalho / nome_fonte;
    } else if (auto lancador = pacote_parceiro::normalizar(trabalho)) {
        resolvido = *lancador;
    } else {
        try {
            // Art is optional: a failure here is logged and the import goes on.
            extractor::harvest_media(trabalho, system_dir);
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("arte do pacote ficou onde estava: ") + e.what());
        }
        // This order matters: a "_Redist" folder beside the wrapper would count as a second folder
        // and stop achatar(). The launchable file is looked up last, because the lift changes
        // paths.
        if (emulators::WIN_LIKE.count(sis)) limpar_repack(trabalho);
        achatar(trabalho);
        resolvido = emulators::resolve_rom_path(sistema, trabalho);
    }

    verificar_cancelamento(op.cancel);
    passo(i18n::t("importar.guardando"), 0.9);

    // 8. A PS3 disc image left loose is opened now.
    if (ps3) {
        const auto solta = prateleira::imagem_solta(trabalho);
        if (solta && ext_minuscula(*solta) == ".iso") {
            passo(i18n::t("importar.abrindo_imagem"), 0.85);
            // Opened in a folder of its own, so the loose image is deleted only once the opening
            // has worked. The suffix stays in the area, as the final name comes from `nome_jogo`.
            const fs::path disco = paths::juntar_seguro(area, nome_jogo + " (disco)");
            std::optional<fs::path> aberto;
            try {
                aberto = prateleira::extrair_iso_ps3(*solta, disco, {}, op.cancel);
            } catch (const extractor::ExtractionCancelled&) {
                throw ImportacaoCancelada();
            }
            if (aberto) {
                fs::remove_all(trabalho);
                trabalho = disco;
                resolvido = emulators::resolve_rom_path(sistema, trabalho);
            }
        }
    }

    // 9. What moves, and under which name.
    Alvo alvo;
    if (ps3) {
        // Looked up again because step 8 may have switched `trabalho`. A loose image keeps its
        // extension ("Jogo.iso"); a folder gets the bare name.
        const auto solta = prateleira::imagem_solta(trabalho);
        alvo.nome = nome_jogo + (solta ? paths::sufixo(solta->filename().string()) : std::string());
        alvo.o_que_vai = solta ? *solta : trabalho;
    } else if (fakeroms::FOLDER_ANCHOR.count(sis) || indice_com_faixas(resolvido, trabalho)) {
        // A disc index points at track files beside it: the game keeps its folder.
        alvo.nome = nome_jogo;
        alvo.o_que_vai = trabalho;
        // Relative to the folder, so it still holds after the folder has moved.
        const fs::path relativo = resolvido.lexically_relative(trabalho);
        if (!relativo.empty() && *relativo.begin() != "..") alvo.lancavel_relativo = relativo;
    } else {
        // A single file travels alone under its own name; whatever lies beside it is deleted with
        // the area.
        alvo.nome = resolvido.filename().string();
        alvo.o_que_vai = resolvido;
        alvo.lancavel_e_o_alvo = true;
    }
    const fs::path destino = paths::juntar_seguro(system_dir, alvo.nome);

    // 10. The last cancel check: from here on the import runs to its end.
    verificar_cancelamento(op.cancel);
    // Called before anything in the console folder is removed, so an exception from it leaves an
    // existing game as it was.
    if (op.antes_de_colocar) op.antes_de_colocar(destino);

    // 11. Only a fake ROM or a skeleton folder gives way.
    std::optional<fs::path> antigo;
    if (existe_sem_seguir(destino)) {
        std::error_code ec;
        // The link itself is examined, not its target: a link in this place is neither file nor
        // folder and gives JaExiste.
        const auto st = fs::symlink_status(destino, ec);
        if (fs::is_regular_file(st) && fakeroms::is_fake(destino)) {
            antigo = destino;
            fs::remove(destino);
        } else if (fs::is_directory(st) && so_esqueleto(destino)) {
            // Read before the folder is deleted; afterwards there would be no fake ROM to find. It
            // is passed on to registrar_instalado().
            antigo = prateleira::fake_rom_em(destino);
            fs::remove_all(paths::caminho_longo(destino));
        } else {
            throw JaExiste(i18n::frase("importar.ja_existe", {{"console", sistema}, {"nome", alvo.nome}}));
        }
    }

    // 12. Into the console folder.
    mover(alvo.o_que_vai, destino);

    std::optional<fs::path> lancavel;
    if (alvo.lancavel_e_o_alvo) lancavel = destino;
    if (alvo.lancavel_relativo) {
        // "." means the folder itself is what the emulator opens, so the path is `destino` without
        // a trailing "/.".
        lancavel = alvo.lancavel_relativo->empty() || *alvo.lancavel_relativo == "." ? destino
                                                                                    : destino / *alvo.lancavel_relativo;
    }
    // 13. The anchor EmulationStation lists.
    if (ps3) lancavel = prateleira::ancora_ps3(system_dir, nome_jogo, destino);

    // 14. The shelf, for a catalogue game.
    if (storage_file) {
        passo(i18n::t("importar.registrando"), 0.95);
        try {
            prateleira::registrar_instalado(sistema, *storage_file, system_dir, destino, lancavel, antigo);
        } catch (const std::exception& e) {
            // The game is already in place, so a failed registration is reported and logged but
            // does not fail the import.
            passo(nome_jogo + " no disco, mas fora da lista: " + e.what(), 0.99);
            paths::log(TAG, nome_jogo + " no disco, mas fora da lista: " + e.what());
        }
    }
    passo(i18n::t("importar.pronto", {{"nome", nome_jogo}}), 1.0);
    return destino;
}

}  // namespace

fs::path importar(const std::string& sistema, const fs::path& arquivo, const OpcoesImportar& op) {
    mudanca::exigir_parado();
    // 1. The source.
    if (!paths::existe(arquivo)) throw NaoAchei(i18n::frase("importar.nao_achei", {{"arquivo", arquivo.string()}}));
    fs::path system_dir;
    try {
        // Joined before any folder is created, so a refused console name leaves nothing on disk.
        system_dir = paths::juntar_seguro(paths::roms_dir(), sistema);
        fs::create_directories(system_dir);
    } catch (const paths::CaminhoInseguro& e) {
        throw ErroImportacao(e.what(), e.na_lingua());
    } catch (const fs::filesystem_error& e) {
        falha_de_disco(e);
    }

    // 2. The catalogue, offline.
    const bool pasta = pasta_real(arquivo);
    const std::string nome_fonte = arquivo.filename().string();
    // A folder keeps its whole name, since a dot there starts no extension: "Jogo v1.2" would be
    // cut to "Jogo v1".
    const std::string radical_fonte = pasta ? nome_fonte : paths::radical(nome_fonte);
    std::optional<std::int64_t> tamanho;
    if (!pasta) tamanho = static_cast<std::int64_t>(paths::tamanho(arquivo));
    // A name given by the caller takes the place of the source's own. A folder is matched without
    // a size.
    const auto storage_file = prateleira::casar_no_catalogo(sistema, op.nome.value_or(radical_fonte), tamanho);
    std::string nome_jogo;
    if (storage_file) {
        // The name the fake ROM would have, so that a game placed under `nome_jogo` meets its own
        // placeholder, which step 11 may replace.
        nome_jogo = paths::radical(fakeroms::fake_rom_name(sistema, *storage_file));
    } else {
        nome_jogo = op.nome.value_or(radical_fonte);
    }

    // 3. The area, always deleted at the end.
    verificar_cancelamento(op.cancel);
    const fs::path area = area_de_trabalho(sistema);
    // Runs after success as well as failure. The error code form cannot raise, which would end the
    // program if another exception were already on its way out.
    struct Limpeza {
        fs::path area;
        ~Limpeza() {
            std::error_code ec;
            fs::remove_all(paths::caminho_longo(area), ec);
        }
    } limpeza{area};
    // ErroImportacao, JaExiste and ImportacaoCancelada pass through unchanged; only raw file
    // system errors and refused paths are translated.
    try {
        return importar_na_area(sistema, arquivo, op, system_dir, area, nome_jogo, storage_file);
    } catch (const fs::filesystem_error& e) {
        falha_de_disco(e);
    } catch (const paths::CaminhoInseguro& e) {
        throw ErroImportacao(e.what(), e.na_lingua());
    }
}

}  // namespace tavix::importar
