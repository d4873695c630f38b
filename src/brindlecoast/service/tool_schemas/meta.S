/* The bundled meta-schemas (../tool_schemas_data/), linked in so that a
   schema is checked with no data files at run time. The build passes the
   data folder to the assembler's include path. Each text is followed by its
   end label; none is terminated. */
        .section .rodata.pelmora_tool_schemas,"a",@progbits

        .globl pelmora_meta_draft3
        .hidden pelmora_meta_draft3
        .globl pelmora_meta_draft3_end
        .hidden pelmora_meta_draft3_end
pelmora_meta_draft3:
        .incbin "draft3.json"
pelmora_meta_draft3_end:

        .globl pelmora_meta_draft4
        .hidden pelmora_meta_draft4
        .globl pelmora_meta_draft4_end
        .hidden pelmora_meta_draft4_end
pelmora_meta_draft4:
        .incbin "draft4.json"
pelmora_meta_draft4_end:

        .globl pelmora_meta_draft6
        .hidden pelmora_meta_draft6
        .globl pelmora_meta_draft6_end
        .hidden pelmora_meta_draft6_end
pelmora_meta_draft6:
        .incbin "draft6.json"
pelmora_meta_draft6_end:

        .globl pelmora_meta_draft7
        .hidden pelmora_meta_draft7
        .globl pelmora_meta_draft7_end
        .hidden pelmora_meta_draft7_end
pelmora_meta_draft7:
        .incbin "draft7.json"
pelmora_meta_draft7_end:

        .globl pelmora_meta_draft201909
        .hidden pelmora_meta_draft201909
        .globl pelmora_meta_draft201909_end
        .hidden pelmora_meta_draft201909_end
pelmora_meta_draft201909:
        .incbin "draft2019-09.json"
pelmora_meta_draft201909_end:

        .globl pelmora_meta_draft202012
        .hidden pelmora_meta_draft202012
        .globl pelmora_meta_draft202012_end
        .hidden pelmora_meta_draft202012_end
pelmora_meta_draft202012:
        .incbin "draft2020-12.json"
pelmora_meta_draft202012_end:

        .globl pelmora_meta_vocabularies
        .hidden pelmora_meta_vocabularies
        .globl pelmora_meta_vocabularies_end
        .hidden pelmora_meta_vocabularies_end
pelmora_meta_vocabularies:
        .incbin "vocabularies.json"
pelmora_meta_vocabularies_end:

        .section .note.GNU-stack,"",@progbits
