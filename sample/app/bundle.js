// A small sample app for trying the program out.
const greeting = ["Mirvex", "sample", "app"].join(" ");
console.log(`${greeting}: started`);
Promise.resolve(6 * 7).then((n) => console.log(`answer ${n}`));
