/* The tokenizer's packaged metadata and the rank table image the build made
   from the ranks file, linked into every executable that uses the tokenizer
   so that it needs no data files at run time. The build passes the folders
   of both to the assembler's include path. The image is aligned for its
   slots and cache lines. */
        .section .rodata.pelmora_tokenizer,"a",@progbits

        .globl pelmora_tokenizer_metadata
        .hidden pelmora_tokenizer_metadata
        .globl pelmora_tokenizer_metadata_end
        .hidden pelmora_tokenizer_metadata_end
        .balign 16
pelmora_tokenizer_metadata:
        .incbin "metadata.json"
pelmora_tokenizer_metadata_end:

        .globl pelmora_tokenizer_tables
        .hidden pelmora_tokenizer_tables
        .globl pelmora_tokenizer_tables_end
        .hidden pelmora_tokenizer_tables_end
        .balign 64
pelmora_tokenizer_tables:
        .incbin "o200k_base.ranktable"
pelmora_tokenizer_tables_end:

        .section .note.GNU-stack,"",@progbits
