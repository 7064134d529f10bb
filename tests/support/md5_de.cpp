/*
 * Writes the bytes to a file in a temporary folder, because the core's digest is given a path.
 */
#include "tests/support/md5_de.hpp"

#include "tavix_core/downloader.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::teste {

std::string md5_de(const std::string& bytes) {
    PastaTemporaria pasta("tavix-md5");
    const auto p = pasta.caminho() / "dados";
    escrever_arquivo(p, bytes);
    return downloader::compute_md5(p);
}

}  // namespace tavix::teste
