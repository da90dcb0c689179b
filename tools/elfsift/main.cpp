#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    std::fprintf(stderr, "Usage: elfsift <input_elf> <output_toml> [sce_symbol_db_dir]\n"
                         "elfsift: the analyzer is not built yet\n");
    return argc == 1 ? 1 : 1;
}
