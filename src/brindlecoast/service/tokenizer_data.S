/* The tokenizer's packaged files, linked into every executable that uses the
   tokenizer so that it needs no data files at run time. The build passes the
   folder tokenizer_data/ to the assembler's include path. */
        .section .rodata.pelmora_tokenizer,"a",@progbits

        .globl pelmora_tokenizer_metadata
        .hidden pelmora_tokenizer_metadata
        .globl pelmora_tokenizer_metadata_end
        .hidden pelmora_tokenizer_metadata_end
        .balign 16
pelmora_tokenizer_metadata:
        .incbin "metadata.json"
pelmora_tokenizer_metadata_end:

        .globl pelmora_tokenizer_ranks
        .hidden pelmora_tokenizer_ranks
        .globl pelmora_tokenizer_ranks_end
        .hidden pelmora_tokenizer_ranks_end
        .balign 16
pelmora_tokenizer_ranks:
        .incbin "o200k_base.tiktoken"
pelmora_tokenizer_ranks_end:

        .section .note.GNU-stack,"",@progbits
