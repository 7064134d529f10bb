#include "tavix_core/extractor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::extractor {

namespace {

namespace pl = plataforma::linux;

constexpr std::chrono::milliseconds ESPERA_VIGIA{300};
constexpr std::size_t BLOCO_ZIP = 1 << 20;

bool contem(const std::vector<std::string>& lista, const std::string& valor) {
    return std::find(lista.begin(), lista.end(), valor) != lista.end();
}

std::string nome_de(const fs::path& p) { return p.filename().string(); }

// Lower-cased last suffix of the name, ".7z" for the first volume of a 7z set, or "" when
// the name has none. The volume rule: a last suffix starting with ".0" after a name ending
// in ".7z".
struct SufixoArquivo {
    std::string sufixo;
    bool volume_7z = false;
};

SufixoArquivo sufixo_arquivo(const fs::path& caminho) {
    const std::string nome = detail::minusculas(nome_de(caminho));
    SufixoArquivo r;
    r.sufixo = paths::sufixo(nome);
    if (r.sufixo.rfind(".0", 0) == 0) {
        const std::string resto = nome.substr(0, nome.size() - r.sufixo.size());
        if (resto.ends_with(".7z")) {
            r.sufixo = ".7z";
            r.volume_7z = true;
        }
    }
    return r;
}

std::string preferencia() {
    try {
        const auto valor = db::get_setting("extractor_tool", "auto");
        if (valor.is_string()) return valor.get<std::string>();
    } catch (...) {
    }
    return "auto";
}

// True when at least one file (anything but a folder) exists below the folder.
bool algo_extraido(const fs::path& pasta) {
    std::error_code ec;
    fs::recursive_directory_iterator it(pasta, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        const auto st = it->symlink_status(ec2);
        if (!ec2 && !fs::is_directory(st)) return true;
    }
    return false;
}

std::uintmax_t tamanho_arquivo(const fs::path& p, bool& ok) {
    std::error_code ec;
    const auto n = fs::file_size(paths::caminho_longo(p), ec);
    ok = !ec;
    return ec ? 0 : n;
}

// ---- built-in ZIP reader ----

struct ZipAberto {
    zip_t* za = nullptr;
    ~ZipAberto() {
        if (za) zip_discard(za);
    }
};

struct ArquivoZipAberto {
    zip_file_t* zf = nullptr;
    ~ArquivoZipAberto() {
        if (zf) zip_fclose(zf);
    }
};

struct Descritor {
    int fd = -1;
    ~Descritor() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void falha_zip(int codigo_zip, const std::string& nome) {
    switch (codigo_zip) {
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            throw ErroZip(ErroZip::Motivo::SenhaIncorreta, i18n::frase("extrair.zip_senha", {{"nome", nome}}));
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
            throw ErroZip(ErroZip::Motivo::MetodoNaoSuportado, i18n::frase("extrair.zip_metodo", {{"nome", nome}}));
        default:
            throw ErroZip(ErroZip::Motivo::Danificado, i18n::frase("extrair.zip_danificado", {{"nome", nome}}));
    }
}

// Path components of an entry name other than empty, "." and ".."; both slashes separate.
std::vector<std::string> componentes_seguros(std::string_view nome) {
    std::vector<std::string> partes;
    std::size_t inicio = 0;
    while (inicio <= nome.size()) {
        std::size_t fim = nome.find_first_of("/\\", inicio);
        if (fim == std::string_view::npos) fim = nome.size();
        const std::string_view parte = nome.substr(inicio, fim - inicio);
        if (!parte.empty() && parte != "." && parte != "..") partes.emplace_back(parte);
        inicio = fim + 1;
    }
    return partes;
}

void gravar_entrada(zip_t* za, zip_uint64_t indice, const fs::path& alvo, const std::string& nome,
                    const Evento* cancel) {
    // The traditional ZIP password check is one byte: a wrong password passes it once in 256
    // tries and then shows as bad data. Bad data in a protected entry is read as a wrong
    // password.
    zip_stat_t st;
    zip_stat_init(&st);
    const bool protegida = zip_stat_index(za, indice, 0, &st) == 0 &&
                           (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                           st.encryption_method != ZIP_EM_NONE;
    auto falha_leitura = [&](int codigo) {
        if (protegida && (codigo == ZIP_ER_CRC || codigo == ZIP_ER_ZLIB)) {
            codigo = ZIP_ER_WRONGPASSWD;
        }
        falha_zip(codigo, nome);
    };
    ArquivoZipAberto arquivo;
    arquivo.zf = zip_fopen_index(za, indice, 0);
    if (!arquivo.zf) falha_leitura(zip_error_code_zip(zip_get_error(za)));

    Descritor saida;
    saida.fd = ::open(paths::caminho_longo(alvo).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (saida.fd < 0) {
        throw fs::filesystem_error("não foi possível criar o arquivo", alvo,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string bloco(BLOCO_ZIP, '\0');
    while (true) {
        if (cancel && cancel->is_set()) throw ExtractionCancelled();
        const zip_int64_t lidos = zip_fread(arquivo.zf, bloco.data(), bloco.size());
        if (lidos < 0) falha_leitura(zip_error_code_zip(zip_file_get_error(arquivo.zf)));
        if (lidos == 0) break;
        const char* p = bloco.data();
        std::size_t resta = static_cast<std::size_t>(lidos);
        while (resta > 0) {
            const ssize_t escritos = ::write(saida.fd, p, resta);
            if (escritos < 0) {
                if (errno == EINTR) continue;
                throw fs::filesystem_error("não foi possível gravar o arquivo", alvo,
                                           std::error_code(errno, std::generic_category()));
            }
            p += escritos;
            resta -= static_cast<std::size_t>(escritos);
        }
    }
    const int fim = zip_fclose(arquivo.zf);
    arquivo.zf = nullptr;
    if (fim != 0) falha_leitura(fim);
    if (::close(saida.fd) != 0) {
        saida.fd = -1;
        throw fs::filesystem_error("não foi possível gravar o arquivo", alvo,
                                   std::error_code(errno, std::generic_category()));
    }
    saida.fd = -1;
}

// Extracts with the built-in reader; the result is the number of files written.
int extrair_zip(const fs::path& archive, const fs::path& dest_dir, const OpcoesExtracao& op) {
    const std::string nome = nome_de(archive);
    int erro = 0;
    ZipAberto zip;
    zip.za = zip_open(paths::caminho_longo(archive).c_str(), ZIP_RDONLY, &erro);
    if (!zip.za) {
        if (erro == ZIP_ER_NOENT || erro == ZIP_ER_OPEN) {
            throw fs::filesystem_error("não foi possível abrir o arquivo", archive,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        falha_zip(erro, nome);
    }
    if (op.senha && !op.senha->empty()) {
        if (zip_set_default_password(zip.za, op.senha->c_str()) != 0) {
            falha_zip(zip_error_code_zip(zip_get_error(zip.za)), nome);
        }
    }

    const zip_int64_t n = zip_get_num_entries(zip.za, 0);
    if (n < 0) falha_zip(ZIP_ER_INCONS, nome);
    std::vector<zip_uint64_t> tamanhos(static_cast<std::size_t>(n), 0);
    std::uintmax_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE)) {
            tamanhos[static_cast<std::size_t>(i)] = st.size;
            total = st.size > UINTMAX_MAX - total ? UINTMAX_MAX : total + st.size;
        }
    }
    // What the entries declare must fit before the first byte is written: a small archive
    // can declare far more than the disk holds.
    if (const std::uintmax_t livre = detail::free_bytes(dest_dir); total > livre) throw NotEnoughSpace(total, livre);
    if (total == 0) total = 1;
    int gravados = 0;

    std::uintmax_t feito = 0;
    const fs::path base = fs::absolute(dest_dir);
    for (zip_int64_t i = 0; i < n; ++i) {
        if (op.cancel && op.cancel->is_set()) throw ExtractionCancelled();
        const auto indice = static_cast<zip_uint64_t>(i);
        const char* cru = zip_get_name(zip.za, indice, ZIP_FL_ENC_GUESS);
        if (!cru) falha_zip(zip_error_code_zip(zip_get_error(zip.za)), nome);
        const std::string entrada(cru);
        const auto partes = componentes_seguros(entrada);
        if (!partes.empty()) {
            std::string relativo;
            for (const auto& parte : partes) {
                if (!relativo.empty()) relativo += '/';
                relativo += parte;
            }
            const fs::path alvo = paths::juntar_seguro(base, relativo);
            const bool pasta = entrada.ends_with('/') || entrada.ends_with('\\');
            if (pasta) {
                fs::create_directories(alvo);
            } else {
                fs::create_directories(alvo.parent_path());
                try {
                    gravar_entrada(zip.za, indice, alvo, nome, op.cancel);
                } catch (const fs::filesystem_error& e) {
                    detail::falha_de_arquivo(e, archive, dest_dir, total - std::min(total, feito));
                }
                ++gravados;
            }
        }
        feito += tamanhos[static_cast<std::size_t>(i)];
        if (op.progress_cb) {
            const std::uintmax_t pct = feito * 100 / total;
            op.progress_cb(static_cast<double>(feito) / static_cast<double>(total),
                           std::to_string(pct) + "%");
        }
    }
    return gravados;
}

// ---- moves of art ----

bool e_pasta_real(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The names in a folder in the same order, without a whole path per entry: an art pack of
// tens of thousands of covers would hold every path several times over.
std::vector<std::string> nomes_ordenados(const fs::path& pasta) {
    std::vector<std::string> nomes;
    for (const auto& e : fs::directory_iterator(pasta)) nomes.push_back(nome_de(e.path()));
    std::sort(nomes.begin(), nomes.end());
    return nomes;
}

std::vector<fs::path> entradas_ordenadas(const fs::path& pasta) {
    std::vector<fs::path> lista;
    for (const auto& e : fs::directory_iterator(pasta)) lista.push_back(e.path());
    std::sort(lista.begin(), lista.end(),
              [](const fs::path& a, const fs::path& b) { return nome_de(a) < nome_de(b); });
    return lista;
}

std::optional<std::uintmax_t> tamanho_se_arquivo(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    if (fs::is_symlink(st)) return std::nullopt;
    const auto n = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return n;
}

bool existe_sem_seguir(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Moves a file, falling back to copy and delete across file systems (times kept).
void mover_arquivo(const fs::path& de, const fs::path& para) {
    std::error_code ec;
    fs::rename(de, para, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("mover", de, para, ec);
    if (fs::is_symlink(fs::symlink_status(de))) {
        fs::copy_symlink(de, para);
    } else {
        fs::copy_file(de, para, fs::copy_options::overwrite_existing);
        std::error_code ec2;
        const auto quando = fs::last_write_time(de, ec2);
        if (!ec2) fs::last_write_time(para, quando, ec2);
    }
    fs::remove(de);
}

void remover_alvo(const fs::path& alvo) {
    if (!existe_sem_seguir(alvo)) return;
    if (e_pasta_real(alvo)) {
        fs::remove_all(alvo);
    } else {
        fs::remove(alvo);
    }
}

// With `contencao` (a console folder), every target is checked again once links are
// resolved: one that would lead out of it is logged and skipped.
void mesclar(const fs::path& src, const fs::path& dst, int& movidos, const fs::path& contencao = {}) {
    for (const auto& nome : nomes_ordenados(src)) {
        const fs::path entrada = src / nome;
        const fs::path alvo = paths::juntar_seguro(dst, nome);
        if (!contencao.empty() && !paths::dentro_real(contencao, alvo)) {
            paths::log(paths::tag::SYNC, "arte fora da pasta do console ignorada: " + alvo.string());
            continue;
        }
        if (e_pasta_real(entrada)) {
            mesclar(entrada, alvo, movidos, contencao);
            continue;
        }
        const auto tam_origem = tamanho_se_arquivo(entrada);
        const auto tam_alvo = tamanho_se_arquivo(alvo);
        if (tam_origem && tam_alvo && *tam_origem == *tam_alvo) {
            fs::remove(entrada);
            continue;
        }
        fs::create_directories(dst);
        remover_alvo(alvo);
        mover_arquivo(entrada, alvo);
        ++movidos;
    }
}

std::optional<std::string> destino_da_arte(const fs::path& pasta) {
    const auto it = detail::MEDIA_DEST.find(detail::minusculas(nome_de(pasta)));
    if (it == detail::MEDIA_DEST.end()) return std::nullopt;
    return it->second;
}

fs::path pasta_destino(const fs::path& system_dir, const std::string& relativo) {
    return system_dir / fs::path(relativo);
}

void nomear_thread_vigia() {
    ::pthread_setname_np(::pthread_self(), detail::NOME_VIGIA);
}

}  // namespace

// The short text (what(), the logs) stays as it was; the screen gets the sizes the player's way.
NotEnoughSpace::NotEnoughSpace(std::uintmax_t need, std::uintmax_t free)
    : ExtractionError("need " + std::to_string(need) + " bytes, " + std::to_string(free) + " free",
                      i18n::t("extrair.sem_espaco", {{"precisa", i18n::tamanho(static_cast<double>(need))},
                                                     {"livre", i18n::tamanho(static_cast<double>(free))}})),
      need(need),
      free(free) {}

NotEnoughSpace::NotEnoughSpace(std::uintmax_t need, std::uintmax_t free, const std::string& mensagem)
    : ExtractionError(mensagem), need(need), free(free) {}

ExtractionError detail::link_perigoso(const fs::path& archive, const std::string& link, const std::string& destino) {
    return ExtractionError(
        i18n::frase("extrair.link_perigoso", {{"nome", nome_de(archive)}, {"link", link}, {"destino", destino}}));
}
NotEnoughSpace::NotEnoughSpace(std::uintmax_t need, std::uintmax_t free, const i18n::Frase& mensagem)
    : ExtractionError(mensagem), need(need), free(free) {}

bool is_archive(const fs::path& caminho) {
    const auto s = sufixo_arquivo(caminho);
    return s.volume_7z || contem(detail::ARCHIVE_EXTS, s.sufixo);
}

double expansion_factor(std::uintmax_t tamanho) {
    return tamanho >= detail::GRANDE ? 1.15 : 2.2;
}

void check_space(const fs::path& archive, const fs::path& dest_dir, std::optional<double> factor) {
    bool ok = false;
    const std::uintmax_t tamanho = tamanho_arquivo(archive, ok);
    if (!ok) return;
    const std::uintmax_t need =
        detail::bytes_necessarios(tamanho, factor ? *factor : expansion_factor(tamanho));
    fs::create_directories(dest_dir);
    const std::uintmax_t livre = detail::free_bytes(dest_dir);
    if (livre < need) throw NotEnoughSpace(need, livre);
}

namespace {

// ---- 7-Zip's refusals ----

constexpr std::string_view LINK_PERIGOSO = "ERROR: Dangerous link path was ignored : ";
constexpr std::string_view LINK_POR_OUTRO = "ERROR: Dangerous link via another link was ignored : ";

// Reads the "ERROR:" lines of a 7-Zip run that ended with a code: a refused link raises this
// module's failure, and so does what detail::falha_do_7zip reads (a password, a full disk with
// the room the listing declares, damaged data). True when the run counts as a success all the
// same: its only errors are those of a later file that took an earlier link's name (7-Zip
// keeps the file, as the extraction while downloading does).
bool recusas_do_7zip(const std::vector<std::string>& erros, const fs::path& archive,
                     const std::optional<detail::Tamanhos>& listados, std::uintmax_t livre_antes) {
    for (const auto& e : erros) {
        for (const auto prefixo : {LINK_PERIGOSO, LINK_POR_OUTRO}) {
            if (!e.starts_with(prefixo)) continue;
            const std::string resto = e.substr(prefixo.size());
            const auto sep = resto.find(" : ");
            throw detail::link_perigoso(archive, resto.substr(0, sep), sep == std::string::npos ? "" : resto.substr(sep + 3));
        }
    }
    detail::falha_do_7zip(erros, archive, livre_antes,
                          [&]() -> std::uintmax_t { return listados ? listados->desempacotado : 0; });
    if (erros.empty()) return false;
    for (const auto& e : erros) {
        if (!e.starts_with("ERROR: Temporary link file is not empty") &&
            !(e.starts_with("ERROR: Cannot create symbolic link") && e.find("errno=17") != std::string::npos))
            return false;
    }
    return true;
}

// No link that 7-Zip left may lead out of `destino`: one with an absolute target (7-Zip
// rebases it onto its output folder, named here as the archive had it) or a ".." is refused.
void conferir_links(const fs::path& archive, const fs::path& destino) {
    std::error_code ec;
    fs::recursive_directory_iterator it(destino, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_symlink(ec2)) continue;
        std::string alvo = fs::read_symlink(it->path(), ec2).string();
        if (ec2 || paths::relativo_seguro(alvo)) continue;
        const std::string base = destino.string() + "/";
        if (alvo.starts_with(base)) alvo = "/" + alvo.substr(base.size());
        throw detail::link_perigoso(archive, it->path().lexically_relative(destino).string(), alvo);
    }
    if (ec) throw fs::filesystem_error("não foi possível ler a pasta extraída", destino, ec);
}

fs::path extrair(const fs::path& archive, const fs::path& dest_dir, const OpcoesExtracao& op) {
    fs::create_directories(dest_dir);
    const std::string nome = nome_de(archive);
    const std::string sufixo = sufixo_arquivo(archive).sufixo;
    if (op.check_disk) check_space(archive, dest_dir);

    const bool com_senha = op.senha && !op.senha->empty();
    auto sete = op.como_o_7zip && !com_senha && (sufixo == ".zip" || sufixo == ".7z") ? paths::seven_zip()
                                                                                      : std::nullopt;
    if (sufixo == ".zip" && !sete && (!com_senha || (!paths::seven_zip() && !paths::winrar()))) {
        try {
            if (extrair_zip(archive, dest_dir, op) == 0)
                throw ExtractionError(i18n::frase("extrair.nada_extraido", {{"nome", nome}}));
            return dest_dir;
        } catch (const ErroZip& e) {
            // A method the built-in reader lacks (Deflate64 above all) is 7-Zip's to read; what
            // the reader wrote before it is written again.
            sete = e.motivo == ErroZip::Motivo::MetodoNaoSuportado ? paths::seven_zip() : std::nullopt;
            if (!sete) throw;
            paths::log(paths::tag::SYNC, "método do ZIP fora do leitor embutido, extraindo com o 7-Zip: " + nome);
        }
    }

    const auto ferramenta = sete ? std::optional<detail::Ferramenta>(detail::Ferramenta{detail::TipoFerramenta::SevenZip, *sete})
                                 : detail::choose_tool(sufixo);
    if (!ferramenta) throw ExtractionError(i18n::frase("extrair.sem_ferramenta"));

    // Absolute paths: a name starting with "-" must never read as a switch.
    const std::string origem = fs::absolute(archive).lexically_normal().string();
    const fs::path destino = fs::absolute(dest_dir).lexically_normal();
    // The password goes to the tool's stdin: a command line is readable by every local user.
    const std::optional<std::string> entrada =
        com_senha ? std::optional<std::string>(*op.senha + "\n") : std::nullopt;

    auto comando_7z = [&](const fs::path& programa, bool com_spe) {
        std::vector<std::string> c = {programa.string(), "x", origem, "-o" + destino.string(),
                                      "-y", "-bsp1"};
        if (com_spe) c.emplace_back("-spe");
        return c;
    };

    auto rodar = [&](const std::vector<std::string>& comando) {
        try {
            return detail::run_with_progress(comando, op.progress_cb, op.cancel, entrada);
        } catch (const pl::ErroProcesso& e) {
            throw ExtractionError(e.what(), e.na_lingua());
        }
    };

    std::vector<std::string> comando;
    std::optional<detail::Tamanhos> listados;
    if (ferramenta->tipo == detail::TipoFerramenta::WinRar) {
        // "-p" alone: the RAR tool asks for the password and reads it from stdin.
        comando = {ferramenta->caminho.string(), "x"};
        if (com_senha) comando.emplace_back("-p");
        comando.emplace_back("-y");
        comando.push_back(origem);
        comando.push_back((destino / "").string());
    } else {
        comando = comando_7z(ferramenta->caminho, sufixo == ".wsquashfs");
        // Without the password a protected archive lists nothing worth reading.
        const bool um_fio = op.um_fio_se_armazenado && sufixo == ".7z" && !com_senha;
        if (um_fio || (sete && op.check_disk)) listados = detail::tamanhos_7z(ferramenta->caminho, origem, op.cancel);
        // A small archive can declare far more than the disk holds: nothing is written then.
        if (sete && op.check_disk && listados) {
            const std::uintmax_t livre = detail::free_bytes(destino);
            if (listados->desempacotado > livre) throw NotEnoughSpace(listados->desempacotado, livre);
        }
        if (um_fio && listados && detail::quase_armazenado(*listados)) comando.emplace_back("-mmt1");
    }

    fs::path produtor = ferramenta->caminho;
    const std::uintmax_t livre_antes = detail::free_bytes(destino);
    detail::Resultado r = rodar(comando);
    if (ferramenta->tipo == detail::TipoFerramenta::WinRar && r.codigo &&
        *r.codigo == detail::RAR_CREATE_ERROR) {
        if (const auto sete = paths::seven_zip()) {
            produtor = *sete;
            r = rodar(comando_7z(*sete, false));
        }
    }

    if (sete && r.codigo && *r.codigo != 0 && recusas_do_7zip(r.erros, archive, listados, livre_antes)) r.codigo = 0;
    if (sete && r.codigo && *r.codigo == 0) conferir_links(archive, destino);
    const bool extraido = algo_extraido(destino);
    if (r.sinal) {
        throw ExtractionError(
            i18n::frase("extrair.sinal", {{"ferramenta", nome_de(produtor)}, {"sinal", *r.sinal}, {"nome", nome}}));
    }
    const bool sucesso = (r.codigo && *r.codigo == 0) || (op.tolerate_symlink_errors && extraido);
    if (sucesso && !extraido) throw ExtractionError(i18n::frase("extrair.nada_extraido", {{"nome", nome}}));
    if (!sucesso) {
        if (produtor != ferramenta->caminho || ferramenta->tipo == detail::TipoFerramenta::SevenZip) {
            // The room a full disk lacked is what the archive declares, once listed.
            detail::falha_do_7zip(r.erros, archive, livre_antes, [&]() -> std::uintmax_t {
                if (!listados) listados = detail::tamanhos_7z(produtor, origem, op.cancel);
                return listados ? listados->desempacotado : 0;
            });
        }
        throw ExtractionError(i18n::frase(
            "extrair.codigo", {{"ferramenta", nome_de(produtor)}, {"codigo", r.codigo.value_or(-1)}, {"nome", nome}}));
    }
    return dest_dir;
}

}  // namespace

fs::path extract(const fs::path& archive, const fs::path& dest_dir, const OpcoesExtracao& op) {
    try {
        return extrair(archive, dest_dir, op);
    } catch (const fs::filesystem_error& e) {
        detail::falha_de_arquivo(e, archive, dest_dir, 0);
    }
}

int harvest_media(const fs::path& extracted, const fs::path& system_dir) {
    std::vector<std::pair<fs::path, std::string>> artes;
    int outros = 0;
    for (const auto& entrada : entradas_ordenadas(extracted)) {
        const auto destino = e_pasta_real(entrada) ? destino_da_arte(entrada) : std::nullopt;
        if (destino) {
            artes.emplace_back(entrada, *destino);
        } else {
            ++outros;
        }
    }
    if (artes.empty() || outros != 1) return 0;
    int movidos = 0;
    for (const auto& [pasta, destino] : artes) {
        try {
            mesclar(pasta, pasta_destino(system_dir, destino), movidos, system_dir);
            std::error_code ec;
            fs::remove_all(pasta, ec);
        } catch (...) {
            // this folder stays; the next one is tried
        }
    }
    return movidos;
}

int place_media_pack(const fs::path& extracted, const fs::path& system_dir) {
    fs::path atual = extracted;
    for (int niveis = 0; niveis < 2; ++niveis) {
        const auto entradas = entradas_ordenadas(atual);
        if (entradas.size() != 1 || !e_pasta_real(entradas.front()) ||
            destino_da_arte(entradas.front())) {
            break;
        }
        atual = entradas.front();
    }
    int colocados = 0;
    for (const auto& nome : nomes_ordenados(atual)) {
        const fs::path entrada = atual / nome;
        try {
            if (e_pasta_real(entrada)) {
                if (const auto destino = destino_da_arte(entrada)) {
                    mesclar(entrada, pasta_destino(system_dir, *destino), colocados, system_dir);
                }
                continue;
            }
            const std::string sufixo = detail::minusculas(paths::sufixo(nome_de(entrada)));
            fs::path pasta;
            if (contem(detail::VIDEO_EXTS, sufixo)) {
                pasta = system_dir / "media" / "videos";
            } else if (contem(detail::IMAGE_EXTS, sufixo)) {
                pasta = system_dir / "images";
            } else {
                continue;
            }
            const fs::path alvo = paths::juntar_seguro(pasta, nome_de(entrada));
            if (!paths::dentro_real(system_dir, alvo)) {
                paths::log(paths::tag::SYNC, "arte fora da pasta do console ignorada: " + alvo.string());
                continue;
            }
            const auto tam_origem = tamanho_se_arquivo(entrada);
            const auto tam_alvo = tamanho_se_arquivo(alvo);
            if (tam_origem && tam_alvo && *tam_origem == *tam_alvo) continue;
            fs::create_directories(pasta);
            remover_alvo(alvo);
            mover_arquivo(entrada, alvo);
            ++colocados;
        } catch (...) {
            // this entry stays; the next one is tried
        }
    }
    return colocados;
}

std::optional<fs::path> first_playable(const fs::path& dest_dir) {
    std::vector<fs::path> arquivos;
    std::error_code ec;
    fs::recursive_directory_iterator it(dest_dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2)) arquivos.push_back(it->path());
    }
    std::sort(arquivos.begin(), arquivos.end());
    for (const auto& a : arquivos) {
        const std::string sufixo = detail::minusculas(paths::sufixo(nome_de(a)));
        if (!contem(detail::ARCHIVE_EXTS, sufixo)) return a;
    }
    return std::nullopt;
}

namespace detail {

std::uintmax_t free_bytes(const fs::path& caminho) {
    std::error_code ec;
    const auto info = fs::space(paths::caminho_longo(caminho), ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return LIVRE_DESCONHECIDO;
    return info.available;
}

std::uintmax_t bytes_necessarios(std::uintmax_t tamanho, double fator) {
    return static_cast<std::uintmax_t>(std::floor(static_cast<double>(tamanho) * fator));
}

std::optional<Ferramenta> choose_tool(const std::string& sufixo) {
    const std::string pref = preferencia();
    const auto sete = paths::seven_zip();
    const auto rar = paths::winrar();
    if (sufixo == ".iso") {
        if (sete) return Ferramenta{TipoFerramenta::SevenZip, *sete};
        return std::nullopt;
    }
    if (pref == "winrar" && rar) return Ferramenta{TipoFerramenta::WinRar, *rar};
    if (pref == "7zip" && sete) return Ferramenta{TipoFerramenta::SevenZip, *sete};
    if (sufixo == ".rar" && rar) return Ferramenta{TipoFerramenta::WinRar, *rar};
    if (sete) return Ferramenta{TipoFerramenta::SevenZip, *sete};
    if (rar) return Ferramenta{TipoFerramenta::WinRar, *rar};
    return std::nullopt;
}

void LeitorProgresso::alimentar(std::string_view dados) {
    for (const char c : dados) {
        if (c == '\n' || c == '\r' || c == '\b') {
            linha();
        } else {
            if (atual_.size() >= LIMITE_LINHA_FERRAMENTA) {
                throw ExtractionError(i18n::frase("extrair.linha_longa", {{"bytes", LIMITE_LINHA_FERRAMENTA}}));
            }
            atual_ += c;
        }
    }
}

void LeitorProgresso::terminar() { linha(); }

void LeitorProgresso::linha() {
    if (atual_.empty()) return;
    std::string texto;
    texto.swap(atual_);
    // 7-Zip writes a system error's cause on the line after "System ERROR:", and a password's
    // trouble or an archive it cannot open on lines of their own ("Enter password", "Cannot
    // open encrypted archive. Wrong password?", "Cannot open the file as archive").
    if (erros_.size() < LIMITE_ERROS) {
        if (const auto onde = texto.find("ERROR:"); onde != std::string::npos) {
            erros_.push_back(texto.substr(onde));
        } else if (texto.starts_with("errno=") || texto.find(" password") != std::string::npos ||
                   texto.find("open the file as") != std::string::npos) {
            erros_.push_back(texto);
        }
    }
    if (!cb_) return;
    std::size_t i = 0;
    while (i < texto.size()) {
        if (texto[i] >= '0' && texto[i] <= '9') {
            std::size_t j = i;
            while (j < texto.size() && texto[j] >= '0' && texto[j] <= '9') ++j;
            if (j < texto.size() && texto[j] == '%') {
                const std::string digitos = texto.substr(i, j - i);
                double valor = 0;
                for (const char d : digitos) valor = valor * 10 + (d - '0');
                cb_(valor / 100.0, digitos + "%");
                return;
            }
            i = j;
        } else {
            ++i;
        }
    }
}

Resultado run_with_progress(const std::vector<std::string>& comando, const ProgressCb& progress_cb,
                            const Evento* cancel, const std::optional<std::string>& entrada) {
    pl::OpcoesProcesso op;
    op.argv = comando;
    op.saida = pl::Saida::Capturar;
    // No terminal: a tool that asks for a password reads it from stdin, and never waits on
    // the user's terminal.
    op.nova_sessao = true;
    // A tool left running by a killed caller would keep writing into a folder that the
    // next run's sweep deletes (and, while an MD5 is still being checked, from an archive
    // nobody confirmed): it ends with the thread that waits for it.
    op.morre_com_o_pai = true;
    if (entrada) {
        op.entrada = pl::Entrada::Texto;
        op.texto_entrada = *entrada;
    }
    pl::Processo processo(op);

    // The watcher kills the child's group only under `mutex` and while `acabou` is false;
    // this thread sets `acabou` under the same mutex when it reaps the child, so a reused
    // process id is never signalled.
    std::mutex mutex;
    bool acabou = false;
    std::atomic<bool> parar{false};
    const pid_t pid = processo.pid();

    std::thread vigia;
    if (cancel) {
        vigia = std::thread([&] {
            try {
                nomear_thread_vigia();
                while (!parar.load()) {
                    if (cancel->wait_ou_parar(ESPERA_VIGIA, parar)) {
                        std::lock_guard<std::mutex> trava(mutex);
                        if (!acabou) ::kill(-pid, SIGKILL);
                        return;
                    }
                }
            } catch (...) {
                // nothing may leave a thread body; the tool then runs to its end
            }
        });
    }
    // Runs on every way out, before the child is reaped by ~Processo on an exception: the
    // watcher is stopped and joined, so it never outlives the caller's flag.
    struct Parar {
        std::mutex& mutex;
        bool& acabou;
        std::atomic<bool>& parar;
        std::thread& vigia;
        const Evento* cancel;
        ~Parar() {
            {
                std::lock_guard<std::mutex> trava(mutex);
                acabou = true;
            }
            parar = true;
            if (vigia.joinable()) {
                cancel->acordar();
                vigia.join();
            }
        }
    } parar_vigia{mutex, acabou, parar, vigia, cancel};

    // Reaps the child if it has ended, under the lock the watcher takes before it kills.
    auto colher = [&]() -> std::optional<pl::Termino> {
        std::lock_guard<std::mutex> trava(mutex);
        auto t = processo.verificar();
        if (t) acabou = true;
        return t;
    };

    LeitorProgresso leitor(progress_cb);
    std::optional<pl::Termino> termino;
    while (true) {
        pl::Pedaco pedaco = processo.ler(std::chrono::milliseconds(200));
        if (pedaco.estado == pl::Leitura::Dados) {
            leitor.alimentar(pedaco.dados);
        } else if (pedaco.estado == pl::Leitura::Fim) {
            break;
        } else if ((termino = colher())) {
            break;  // the tool ended; something it left behind still holds the pipe
        }
    }
    leitor.terminar();
    while (!termino) {
        termino = colher();
        if (!termino) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    if (cancel && cancel->is_set()) throw ExtractionCancelled();
    return Resultado{termino->codigo, termino->sinal, leitor.erros()};
}

namespace {

// Runs `7z l -slt -ba` on the archive and hands each line of the listing to `linha`; false
// when the listing fails, takes more than 20 s or `cancel` is set meanwhile.
bool listar_7z(const fs::path& sete_zip, const fs::path& archive, const Evento* cancel,
               const std::function<void(std::string_view)>& linha) {
    try {
        pl::OpcoesProcesso op;
        op.argv = {sete_zip.string(), "l", "-slt", "-ba", archive.string()};
        op.saida = pl::Saida::Capturar;
        op.nova_sessao = true;
        op.morre_com_o_pai = true;
        pl::Processo processo(op);
        // The header is at the archive's end and small: a listing that takes longer is
        // not worth waiting for.
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (true) {
            if (std::chrono::steady_clock::now() > prazo || (cancel && cancel->is_set())) return false;
            const pl::Pedaco p = processo.ler_linha(std::chrono::milliseconds(200));
            if (p.estado == pl::Leitura::Fim) break;
            if (p.estado == pl::Leitura::Dados) linha(p.dados);
        }
        const auto fim = processo.esperar(std::chrono::seconds(5));
        return fim && fim->sucesso();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<Tamanhos> tamanhos_7z(const fs::path& sete_zip, const fs::path& archive, const Evento* cancel) {
    Tamanhos t;
    bool algum = false;
    auto numero = [](std::string_view v, std::uintmax_t& soma) {
        std::uintmax_t n = 0;
        const auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || fim != v.data() + v.size()) return false;
        soma += n;
        return true;
    };
    const bool ok = listar_7z(sete_zip, archive, cancel, [&](std::string_view linha) {
        if (linha.starts_with("Size = ")) {
            algum = numero(linha.substr(7), t.desempacotado) || algum;
        } else if (linha.starts_with("Packed Size = ")) {
            // Empty for the later files of a solid block: their bytes are in the first.
            numero(linha.substr(14), t.empacotado);
        }
    });
    if (!ok || !algum || t.desempacotado == 0) return std::nullopt;
    return t;
}

std::optional<std::vector<std::string>> caminhos_7z(const fs::path& sete_zip, const fs::path& archive,
                                                    const Evento* cancel) {
    std::vector<std::string> caminhos;
    const bool ok = listar_7z(sete_zip, archive, cancel, [&](std::string_view linha) {
        if (linha.starts_with("Path = ")) caminhos.emplace_back(linha.substr(7));
    });
    if (!ok) return std::nullopt;
    return caminhos;
}

bool quase_armazenado(const Tamanhos& t) {
    // In long double: three times a size near the top of uintmax_t would overflow.
    return t.desempacotado > 0 &&
           static_cast<long double>(t.empacotado) * 3 >= static_cast<long double>(t.desempacotado) * 2;
}

void falha_de_arquivo(const fs::filesystem_error& e, const fs::path& archive, const fs::path& dest_dir,
                      std::uintmax_t need) {
    const int codigo = e.code().value();
    if (e.code().category() == std::generic_category() || e.code().category() == std::system_category()) {
        if (codigo == ENOSPC || codigo == EDQUOT) throw NotEnoughSpace(need, free_bytes(dest_dir));
    }
    // The system's text in Portuguese (what()), its short cause on the screen.
    throw ExtractionError(i18n::frase("extrair.falha_de_arquivo", {{"nome", nome_de(archive)}, {"causa", e.code().message()}},
                                      {{"nome", nome_de(archive)}, {"causa", paths::causa(e.code())}}));
}

void falha_do_7zip(const std::vector<std::string>& erros, const fs::path& archive, std::uintmax_t livre,
                   const std::function<std::uintmax_t()>& declarado) {
    auto diz = [&](std::initializer_list<std::string_view> frases) {
        for (const auto& e : erros)
            for (const auto f : frases)
                if (e.find(f) != std::string::npos) return true;
        return false;
    };
    if (diz({"errno=28", "No space left", "not enough space", "ENOSPC", "errno=122", "Disk quota exceeded"})) {
        std::uintmax_t need = declarado ? declarado() : 0;
        if (need == 0) {
            bool ok = false;
            const std::uintmax_t tamanho = tamanho_arquivo(archive, ok);
            need = bytes_necessarios(tamanho, expansion_factor(tamanho));
        }
        throw NotEnoughSpace(need, livre);
    }
    // Before the damage: a wrong password shows as bad data ("Data Error in encrypted file.
    // Wrong password?").
    const auto senha = [&] { return SenhaIncorreta(i18n::frase("extrair.senha", {{"nome", nome_de(archive)}})); };
    if (diz({"Wrong password", "encrypted archive"})) throw senha();
    if (diz({"Data Error", "CRC Failed", "Headers Error", "Unexpected end of archive", "Cannot open the file as",
             "Can not open the file as", "Is not archive"}))
        throw ArquivoDanificado(i18n::frase("extrair.danificado", {{"nome", nome_de(archive)}}));
    // Without a password 7-Zip asks for one on its stdin, which is empty, and stops there.
    if (diz({"Enter password"})) throw senha();
}

int merge_into(const fs::path& src, const fs::path& dst) {
    int movidos = 0;
    mesclar(src, dst, movidos);
    return movidos;
}

std::string minusculas(std::string_view s) { return texto::minusculas(s); }

}  // namespace detail

}  // namespace tavix::extractor
