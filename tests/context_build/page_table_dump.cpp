// Writes every file of the generated page-file table, decompressed, under a folder:
//   page_table_dump <out-dir>
// Its key, less the leading "/", is its path there.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tolvane/context/generated.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: page_table_dump <out-dir>\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const auto table = tolvane::context::generated::page_file_table();
    for (const auto& file : table.iter()) {
        const auto bytes = table.get(file.path);
        if (!bytes) {
            std::cerr << "does not decompress: " << file.path << "\n";
            return 1;
        }
        const auto target = out / file.path.substr(1);
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << *bytes;
        std::cout << file.path << "\n";
    }
    return 0;
}
