#pragma once
// A file that nobody may delete, rename or write for as long as the object lives, root
// included: the file system's immutable attribute. Where the file system or the user cannot
// set it, `disponivel()` is false and a test skips. The attribute is taken off again through
// the file itself, wherever its folder was moved meanwhile.
#include <filesystem>

namespace tavix::teste {

class ArquivoImutavel {
public:
    explicit ArquivoImutavel(const std::filesystem::path& arquivo);
    ~ArquivoImutavel();
    ArquivoImutavel(const ArquivoImutavel&) = delete;
    ArquivoImutavel& operator=(const ArquivoImutavel&) = delete;

    bool disponivel() const { return posto_; }

private:
    int fd_ = -1;
    bool posto_ = false;
};

}  // namespace tavix::teste
