/*
 * Draws rectangle outlines, gradients, triangles, thick lines and ring segments with SDL. Outlines
 * are built from filled rectangles, while the other shapes become coloured vertices that SDL's
 * geometry call fills as triangles. These ask for the current renderer at each call and draw
 * nothing when there is none. Sizes that would leave no area are dropped before any drawing.
 */
#include "media/media.h"
#include "media_internal.h"

#include <SDL.h>

#include <cmath>
#include <vector>

namespace veskar2::media {

namespace {

SDL_Color sdlColor(Color c) {
    return SDL_Color{c.r, c.g, c.b, c.a};
}

// The texture coordinates stay zero because the geometry calls here pass no texture.
SDL_Vertex vertex(float x, float y, Color c) {
    return SDL_Vertex{{x, y}, sdlColor(c), {0.0f, 0.0f}};
}

// Four corners clockwise from the top left, as two triangles.
void quad(const SDL_Vertex (&corners)[4]) {
    SDL_Renderer* renderer = detail::sdlRenderer();
    if (renderer == nullptr) {
        return;
    }
    const int indices[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(renderer, nullptr, corners, 4, indices, 6);
}

// SDL blends the corner colours across each triangle. Equal colours along one pair of opposite
// edges make a straight gradient with no visible diagonal.
void gradientQuad(const Rect& r, Color topLeft, Color topRight, Color bottomRight,
                  Color bottomLeft) {
    if (r.width <= 0.0f || r.height <= 0.0f) {
        return;
    }
    const SDL_Vertex corners[4] = {
        vertex(r.x, r.y, topLeft),
        vertex(r.x + r.width, r.y, topRight),
        vertex(r.x + r.width, r.y + r.height, bottomRight),
        vertex(r.x, r.y + r.height, bottomLeft),
    };
    quad(corners);
}

constexpr float kDegrees = 3.14159265358979f / 180.0f;

} // namespace

void drawRectLines(const Rect& r, float thickness, Color color) {
    if (thickness <= 0.0f || r.width <= 0.0f || r.height <= 0.0f) {
        return;
    }
    // The border lies inside the rectangle, and half the shorter side is its limit. A 10 by 6
    // rectangle with thickness 4 gets t = 3, so top and bottom fill it and the sides have height
    // 0.
    const float t = std::fmin(thickness, std::fmin(r.width, r.height) / 2.0f);
    fillRect({r.x, r.y, r.width, t}, color);
    fillRect({r.x, r.y + r.height - t, r.width, t}, color);
    // The sides run between the top and bottom strips, so a translucent colour is not blended
    // twice in the corners.
    fillRect({r.x, r.y + t, t, r.height - 2.0f * t}, color);
    fillRect({r.x + r.width - t, r.y + t, t, r.height - 2.0f * t}, color);
}

void fillRectGradientV(const Rect& rect, Color top, Color bottom) {
    gradientQuad(rect, top, top, bottom, bottom);
}

void fillRectGradientH(const Rect& rect, Color left, Color right) {
    gradientQuad(rect, left, right, right, left);
}

void fillTriangle(Point a, Point b, Point c, Color color) {
    SDL_Renderer* renderer = detail::sdlRenderer();
    if (renderer == nullptr) {
        return;
    }
    const SDL_Vertex corners[3] = {vertex(a.x, a.y, color), vertex(b.x, b.y, color),
                                   vertex(c.x, c.y, color)};
    // Without an index list SDL takes the three vertices in order.
    SDL_RenderGeometry(renderer, nullptr, corners, 3, nullptr, 0);
}

void drawLine(Point from, Point to, float thickness, Color color) {
    const float dx = to.x - from.x;
    const float dy = to.y - from.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // Also keeps the division by the length below from dividing by zero.
    if (length <= 0.0f || thickness <= 0.0f) {
        return;
    }
    // Half the thickness on each side of the line.
    const float nx = -dy / length * thickness / 2.0f;
    // The offset is the direction turned by a right angle. From (0, 0) to (10, 0) with thickness 2
    // it is (0, 1), so the quad spans y from -1 to 1.
    const float ny = dx / length * thickness / 2.0f;
    const SDL_Vertex corners[4] = {
        vertex(from.x + nx, from.y + ny, color),
        vertex(to.x + nx, to.y + ny, color),
        vertex(to.x - nx, to.y - ny, color),
        vertex(from.x - nx, from.y - ny, color),
    };
    quad(corners);
}

// Angles are in degrees; 0 points right and they grow clockwise, as y runs down the screen. The
// arc is a strip of quads between an inner and an outer vertex at each step.
void drawRing(Point centre, float innerRadius, float outerRadius, float startAngle, float endAngle,
              int segments, Color color) {
    SDL_Renderer* renderer = detail::sdlRenderer();
    if (renderer == nullptr || segments <= 0 || outerRadius <= 0.0f) {
        return;
    }
    if (innerRadius > outerRadius) {
        std::swap(innerRadius, outerRadius);
    }
    // An inner radius of 0 makes a pie slice, or a disc over a full turn.
    innerRadius = std::fmax(innerRadius, 0.0f);
    std::vector<SDL_Vertex> vertices;
    std::vector<int> indices;
    vertices.reserve(static_cast<std::size_t>(segments + 1) * 2);
    indices.reserve(static_cast<std::size_t>(segments) * 6);
    const float step = (endAngle - startAngle) / static_cast<float>(segments);
    // One step more than there are segments, because both ends of the arc need vertices.
    for (int i = 0; i <= segments; ++i) {
        const float angle = (startAngle + step * static_cast<float>(i)) * kDegrees;
        const float c = std::cos(angle);
        const float s = std::sin(angle);
        vertices.push_back(vertex(centre.x + c * innerRadius, centre.y + s * innerRadius, color));
        vertices.push_back(vertex(centre.x + c * outerRadius, centre.y + s * outerRadius, color));
        if (i > 0) {
            // Starts at the previous step's inner vertex. For i = 2 the base is 2, and the
            // triangles are 2, 3, 5 and 2, 5, 4.
            const int base = (i - 1) * 2;
            indices.insert(indices.end(), {base, base + 1, base + 3, base, base + 3, base + 2});
        }
    }
    SDL_RenderGeometry(renderer, nullptr, vertices.data(), static_cast<int>(vertices.size()),
                       indices.data(), static_cast<int>(indices.size()));
}

} // namespace veskar2::media
