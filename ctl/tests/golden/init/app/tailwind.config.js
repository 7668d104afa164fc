/** @type {import('tailwindcss').Config} */
module.exports = {
  content: [
    "./src/qtx/**/*.qtx",
    "./src/ui/**/*.zig",
    "./services/*/src/qtx/**/*.qtx",
    "./services/*/src/ui/**/*.zig",
    "./public/**/*.html",
  ],
  theme: {
    extend: {},
  },
  plugins: [],
};
