/* The packaged ranks file itself, for tools and tests that read the
   vocabulary (programs use the rank table image of data.S). */
        .section .rodata.pelmora_tokenizer_ranks,"a",@progbits

        .globl pelmora_tokenizer_ranks
        .hidden pelmora_tokenizer_ranks
        .globl pelmora_tokenizer_ranks_end
        .hidden pelmora_tokenizer_ranks_end
        .balign 16
pelmora_tokenizer_ranks:
        .incbin "o200k_base.tiktoken"
pelmora_tokenizer_ranks_end:

        .section .note.GNU-stack,"",@progbits
