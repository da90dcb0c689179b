# COP2 macro forms whose bits 0-24 equal the micro-mode words; the order is
# the order of the encoder table in encoder_test.cpp.
    .set noreorder
    .text
    vaddx.xyzw $vf1, $vf2, $vf3x
    vsubw.xz $vf4, $vf5, $vf6w
    vmaddy.xy $vf7, $vf8, $vf9y
    vmsubz.w $vf10, $vf11, $vf12z
    vmaxx.xyzw $vf13, $vf14, $vf15x
    vminiy.yz $vf16, $vf17, $vf18y
    vmulw.xyzw $vf19, $vf20, $vf21w
    vmulq.xyz $vf22, $vf23, $Q
    vmaxi.xyzw $vf24, $vf25, $I
    vmuli.x $vf26, $vf27, $I
    vminii.yw $vf28, $vf29, $I
    vaddq.xyzw $vf30, $vf31, $Q
    vmaddq.xyzw $vf1, $vf2, $Q
    vaddi.z $vf3, $vf4, $I
    vmaddi.xyzw $vf5, $vf6, $I
    vsubq.xyzw $vf7, $vf8, $Q
    vmsubq.xy $vf9, $vf10, $Q
    vsubi.xyzw $vf11, $vf12, $I
    vmsubi.w $vf13, $vf14, $I
    vadd.xyzw $vf1, $vf2, $vf3
    vmadd.xyz $vf4, $vf5, $vf6
    vmul.xyzw $vf7, $vf8, $vf9
    vmax.xw $vf10, $vf11, $vf12
    vsub.xyzw $vf13, $vf14, $vf15
    vmsub.xyzw $vf16, $vf17, $vf18
    vopmsub.xyz $vf19, $vf20, $vf21
    vmini.xyzw $vf22, $vf23, $vf24
    vaddax.xyzw $ACC, $vf1, $vf2x
    vsubaw.xyzw $ACC, $vf3, $vf4w
    vmadday.xyz $ACC, $vf5, $vf6y
    vmsubaz.xyzw $ACC, $vf7, $vf8z
    vitof0.xyzw $vf1, $vf2
    vitof4.xyzw $vf3, $vf4
    vitof12.xy $vf5, $vf6
    vitof15.xyzw $vf7, $vf8
    vftoi0.xyzw $vf9, $vf10
    vftoi4.xyzw $vf11, $vf12
    vftoi12.z $vf13, $vf14
    vftoi15.xyzw $vf15, $vf16
    vmulax.xyzw $ACC, $vf17, $vf18x
    vmulaq.xyzw $ACC, $vf19, $Q
    vabs.xyzw $vf20, $vf21
    vmulai.xyzw $ACC, $vf22, $I
    vclipw.xyz $vf23, $vf24w
    vaddaq.xyzw $ACC, $vf25, $Q
    vmaddaq.xyzw $ACC, $vf26, $Q
    vaddai.xyzw $ACC, $vf27, $I
    vmaddai.xyzw $ACC, $vf28, $I
    vsubaq.xyzw $ACC, $vf29, $Q
    vmsubaq.xyzw $ACC, $vf30, $Q
    vsubai.xyzw $ACC, $vf31, $I
    vmsubai.xyzw $ACC, $vf1, $I
    # The assembler puts the first source of vadda and vmsuba into ft and the
    # second into fs; the operands are written swapped to get fs = 2, ft = 3.
    vadda.xyzw $ACC, $vf3, $vf2
    vmadda.xyzw $ACC, $vf4, $vf5
    vmula.xyzw $ACC, $vf6, $vf7
    vsuba.xyzw $ACC, $vf8, $vf9
    vmsuba.xyzw $ACC, $vf11, $vf10
    vopmula.xyz $ACC, $vf12, $vf13
    vnop
    viadd $vi1, $vi2, $vi3
    visub $vi4, $vi5, $vi6
    viaddi $vi7, $vi8, -3
    viand $vi9, $vi10, $vi11
    vior $vi12, $vi13, $vi14
    vmove.xyzw $vf1, $vf2
    vmr32.xz $vf3, $vf4
    vlqi.xyzw $vf5, ($vi6++)
    vsqi.xyzw $vf7, ($vi8++)
    vlqd.yw $vf9, (--$vi10)
    vsqd.xyzw $vf11, (--$vi12)
    vdiv $Q, $vf1x, $vf2y
    vsqrt $Q, $vf3z
    vrsqrt $Q, $vf4w, $vf5x
    vwaitq
    vmtir $vi6, $vf7y
    vmfir.xyzw $vf8, $vi9
    vilwr.y $vi10, ($vi11)
    viswr.z $vi12, ($vi13)
    vrnext.xyzw $vf14, $R
    vrget.xy $vf15, $R
    vrinit $R, $vf16z
    vrxor $R, $vf17w
