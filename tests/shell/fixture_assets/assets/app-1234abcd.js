console.log("fixture \u00e9");
