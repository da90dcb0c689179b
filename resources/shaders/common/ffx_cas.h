// Contrast adaptive sharpening, in GLSL, from the published algorithm:
// each output pixel looks at the cross of its four neighbours, measures the
// local contrast from their minimum and maximum, and sharpens less where
// contrast is already high. The peak weight comes from the CPU set-up:
// -1 / lerp(8, 5, sharpness).
//
// The including shader supplies
//   AF3 CasLoad(ASU2 p)       the source colour at a pixel
//   void CasInput(inout AF3)  an optional conversion of loaded colours
// and reads its constants from the four words const0 (scale, offset),
// const1 (peak as a float, peak as a half pair, 8 × scale, 0).

#ifndef FFX_CAS_H
#define FFX_CAS_H

void CasFilter(out AF1 pixR, out AF1 pixG, out AF1 pixB, AU2 ip, AU4 const0, AU4 const1, bool noScaling) {
    // With scaling, the output pixel maps to a source position; the nearest
    // source pixel's cross is used.
    ASU2 sp = ASU2(ip);
    if (!noScaling) {
        AF2 pp = AF2(ip) * AF2_AU2(const0.xy) + AF2_AU2(const0.zw);
        sp = ASU2(floor(pp + 0.5));
    }
    AF3 b = CasLoad(sp + ASU2(0, -1));
    AF3 d = CasLoad(sp + ASU2(-1, 0));
    AF3 e = CasLoad(sp);
    AF3 f = CasLoad(sp + ASU2(1, 0));
    AF3 h = CasLoad(sp + ASU2(0, 1));
    CasInput(b);
    CasInput(d);
    CasInput(e);
    CasInput(f);
    CasInput(h);
    // Soft minimum and maximum of the cross.
    AF3 mn = min(AMin3F3(d, e, f), min(b, h));
    AF3 mx = max(AMax3F3(d, e, f), max(b, h));
    // Amount: how far the cross is from clipping at either end.
    AF3 amp = ASatF3(min(mn, AF3(2.0) - mx) * APrxMedRcpF3(mx));
    amp = APrxLoSqrtF3(amp);
    AF1 peak = AF1_AU1(const1.x);
    AF3 w = amp * AF3(peak);
    AF3 rcpWeight = APrxMedRcpF3(AF3(1.0) + AF3(4.0) * w);
    AF3 c = ASatF3((b * w + d * w + f * w + h * w + e) * rcpWeight);
    pixR = c.r;
    pixG = c.g;
    pixB = c.b;
}

#endif
