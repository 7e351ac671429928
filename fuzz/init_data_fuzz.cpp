// The init data file from any bytes, and the writer over whatever was read.
// The format is not symmetric (user and team names are unescaped twice on
// reading, escaped once on writing; most other texts are written as stored),
// so a written document is only read again, not compared.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "client_runtime/app_init_data.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string write_document(const APP_INIT_DATA& aid) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&buffer, &length);
    fuzz_require(f != nullptr, "open_memstream");
    write_init_data_file(f, aid);
    fclose(f);
    std::string text(buffer, length);
    free(buffer);
    return text;
}

int read_document(const std::string& text, APP_INIT_DATA& aid) {
    FILE* f = fuzz_memory_file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    int status = parse_init_data_file(f, aid);
    fclose(f);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_setup();
    std::unique_ptr<APP_INIT_DATA> aid(new APP_INIT_DATA);
    FILE* f = fuzz_memory_file(data, size);
    parse_init_data_file(f, *aid);
    fclose(f);

    const std::string first = write_document(*aid);
    std::unique_ptr<APP_INIT_DATA> again(new APP_INIT_DATA);
    read_document(first, *again);
    write_document(*again);
    return 0;
}
